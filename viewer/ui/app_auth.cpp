// The host's verification code: asked when the host refuses to be
// controlled without it, sent as "auth.req".
#include "common/message.h"
#include "viewer/ui/app.h"
#include "viewer/ui/quality.h"

namespace omb::viewer {

void App::onAuth(const Json& msg) {
  std::string t = msgType(msg);
  if (t == "auth.need") {
    authWanted_ = true;
    askCode("");
  } else if (t == "auth.fail") {
    authWanted_ = true;
    askCode(strField(msg, "msg"));
  } else if (t == "auth.ok") {
    authWanted_ = false;
    // The host dropped the controls sent before; it takes them now.
    if (auto m = parseObject(ctrlMessage(qLevel))) sendRaw(*m);
    setNotice("验证通过");
    repaint();
  }
}

void App::askCode(const std::string& why) {
  // The question is modal: events of the session may arrive meanwhile.
  if (asking_ || !sess_) return;
  asking_ = true;
  std::string label = why.empty() ? "请输入验证码" : why + "\n请输入验证码";
  auto code = win_.askText("验证码", label);
  asking_ = false;
  if (!code) {
    setNotice("未输入验证码：只能观看，点击画面或按键可再次输入");
    repaint();
    return;
  }
  sendRaw({{"t", "auth.req"}, {"mode", "code"}, {"value", *code}});
}

}  // namespace omb::viewer

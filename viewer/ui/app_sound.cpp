// The sound toggle: asks the host for its sound and plays it here.
#include "common/log.h"
#include "viewer/ui/app.h"

namespace omb::viewer {

void App::applySound() {
  if (!live()) return;
  if (!cfg.Sound) {
    sendRaw({{"t", "audio"}, {"on", false}});
    soundNote.clear();
    if (deps_.sound) deps_.sound->stop();
    return;
  }
  soundNote.clear();
  if (deps_.sound) {
    std::string err = deps_.sound->start();
    if (!err.empty()) {
      // Nothing to play it on: do not make the host send it.
      logf("声音: 本机无法放音: {}", err);
      soundNote = "本机无法放音：" + err;
      setNotice(soundNote);
      return;
    }
  }
  sendRaw({{"t", "audio"}, {"on", true}});
}

void App::checkSound() {
  if (!live() || !cfg.Sound || !soundNote.empty() || !deps_.sound || deps_.sound->healthy()) return;
  // Nobody would hear it: the host stops sending, the toggle shows why.
  logLine("声音: 本机放音中断，停止远端声音");
  sendRaw({{"t", "audio"}, {"on", false}});
  deps_.sound->stop();
  soundNote = "本机放音已中断：声音服务断开或输出设备被移除";
  setNotice(soundNote);
}

void App::onAudio(ByteView msg) {
  if (deps_.sound) deps_.sound->push(msg);
}

}  // namespace omb::viewer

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

void App::onAudio(ByteView msg) {
  if (deps_.sound) deps_.sound->push(msg);
}

}  // namespace omb::viewer

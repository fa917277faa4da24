/*
 * Opens and closes the sound device around one jitter buffer, which push fills and the device
 * drains.
 */
#include "viewer/audio/sound_player.h"

#include "common/log.h"

namespace omb::viewer {

std::string SoundPlayer::start() {
  std::lock_guard lk(mu_);
  if (out_) return {};
  // Emptied before opening, since the device may pull as soon as it exists.
  jitter_.reset();
  auto r = openSoundOutput(jitter_, opts_);
  if (!r) return r.error().message;
  out_ = std::move(*r);
  on_ = true;
  logLine("声音: 开始播放远端声音");
  return {};
}

void SoundPlayer::stop() {
  std::unique_ptr<SoundOutput> old;
  {
    std::lock_guard lk(mu_);
    on_ = false;
    // Taken out under the lock but destroyed after it is released, so closing the device does not
    // hold up other callers.
    old = std::move(out_);
  }
  if (!old) return;
  old.reset();  // no more pulls after this
  auto st = jitter_.stats();
  logf("声音: 停止播放（播放 {} 样本，追赶丢弃 {}，补静音 {}，断流 {} 次）", st.played, st.dropped, st.concealed,
       st.underruns);
  jitter_.reset();
}

bool SoundPlayer::healthy() {
  std::lock_guard lk(mu_);
  return !out_ || out_->healthy();
}

void SoundPlayer::push(ByteView msg) {
  // Reads the atomic flag without mu_, which start() holds while the device opens.
  if (!on_) return;
  if (auto m = decodeAudioMessage(msg)) jitter_.push(*m);
}

}  // namespace omb::viewer

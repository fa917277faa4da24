/*
 * Turns numbered sound messages into a steady sample stream. Pushing appends to one deque and
 * pulling takes from its front, both under the same mutex. Playback is switched on only by a pull,
 * which also pads with silence whatever the buffer cannot supply.
 */
#include "viewer/audio/jitter_buffer.h"

#include <algorithm>

namespace omb::viewer {

namespace {
std::size_t samplesFor(int ms) { return std::size_t(std::max(ms, 0)) * kAudioRate / 1000; }
}  // namespace

// The ceiling is at least the start level plus one message, so one ordinary message on top of the
// start level causes no cut.
JitterBuffer::JitterBuffer(JitterSettings s)
    : start_(samplesFor(s.startMs)),
      max_(std::max(samplesFor(s.maxMs), samplesFor(s.startMs) + kAudioSamples)),
      maxGap_(std::uint32_t(std::max(s.maxGapMessages, 0))) {}

void JitterBuffer::push(const AudioMessage& m) {
  std::lock_guard lk(mu_);
  // A new run of the host starts at 1; a jump this large means we lost the
  // thread: both start over from this message.
  bool restart = !have_ || m.seq == 1 || (m.seq > next_ && m.seq - next_ > maxGap_);
  if (!restart) {
    if (m.seq < next_) {
      stats_.late++;
      return;
    }
    // With next_ at 10 and a limit of 5, message 15 puts in five messages of silence, while 16
    // restarts without any.
    std::size_t gap = std::size_t(m.seq - next_) * kAudioSamples;
    buf_.insert(buf_.end(), gap, 0);
    stats_.concealed += gap;
  }
  have_ = true;
  next_ = m.seq + 1;
  buf_.insert(buf_.end(), m.samples.begin(), m.samples.end());
  trimLocked();
}

void JitterBuffer::trimLocked() {
  if (buf_.size() <= max_) return;
  std::size_t cut = buf_.size() - start_;
  buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(cut));
  stats_.dropped += cut;
}

void JitterBuffer::pull(std::int16_t* out, std::size_t n) {
  std::lock_guard lk(mu_);
  // With a start level of zero, the empty check keeps a dry buffer from counting an underrun on
  // each pull.
  if (!playing_ && buf_.size() >= start_ && !buf_.empty()) playing_ = true;
  std::size_t take = playing_ ? std::min(n, buf_.size()) : 0;
  std::copy(buf_.begin(), buf_.begin() + std::ptrdiff_t(take), out);
  buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(take));
  std::fill(out + take, out + n, std::int16_t(0));
  stats_.played += take;
  if (playing_ && take < n) {
    playing_ = false;
    stats_.underruns++;
  }
}

void JitterBuffer::reset() {
  std::lock_guard lk(mu_);
  buf_.clear();
  // next_ may stay stale: while have_ is false, the next message restarts the sequence.
  have_ = false;
  playing_ = false;
}

std::size_t JitterBuffer::bufferedSamples() const {
  std::lock_guard lk(mu_);
  return buf_.size();
}

bool JitterBuffer::playing() const {
  std::lock_guard lk(mu_);
  return playing_;
}

JitterStats JitterBuffer::stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

}  // namespace omb::viewer

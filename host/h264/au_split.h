#pragma once
// Cutting FFmpeg's H.264 Annex B output into access units. Every unit starts
// with an access unit delimiter (NAL type 9); a unit is complete when the
// next delimiter arrives, or when the output has been quiet for a moment.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/bytes.h"

namespace omb::h264 {

using EmitFn = std::function<void(Bytes unit)>;

// Emits every complete unit in `buf` (a delimiter at 0 only opens the first)
// and returns what follows the last delimiter; `buf` unchanged when nothing
// was complete.
Bytes splitComplete(Bytes buf, const EmitFn& emit);

// The unit holds an IDR slice (NAL type 5) or a sequence parameter set (7).
bool isKeyUnit(ByteView unit);

// "avc1.PPCCLL" from the first sequence parameter set, or empty.
std::string spsCodec(ByteView unit);

// The pump's state without its clock: the caller feeds chunks and fires the
// idle timer, which makes the timing testable.
class auPump {
 public:
  explicit auPump(EmitFn emit) : emit_(std::move(emit)) {}
  // New bytes: stops the timer, emits what became complete, and re-arms the
  // timer while something is pending.
  void onChunk(ByteView b);
  // The idle timer fired: what is pending leaves as one unit.
  void onTimer();
  // The output ended: what is pending leaves as one unit.
  void finish();
  bool armed() const { return armed_; }
  std::size_t pending() const { return pending_.size(); }

 private:
  EmitFn emit_;
  Bytes pending_;
  bool armed_ = false;
};

// One read of at most n bytes into buf; 0 ends the output, with `err` saying
// why ("EOF" for a plain end).
using ReadFn = std::function<std::size_t(std::uint8_t* buf, std::size_t n, std::string& err)>;

// Reads on a task of its own (64 KiB pieces, up to 8 queued) and pumps the
// pieces through `auPump`, firing its timer after `idle` of quiet (below 1 ms:
// 6 ms). Returns the error that ended the output.
std::string pumpAU(const ReadFn& read, std::chrono::milliseconds idle, const EmitFn& emit);

}  // namespace omb::h264

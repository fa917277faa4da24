/*
 * Cuts an H.264 byte stream into units at each access unit delimiter. pumpAU reads on a second
 * thread and passes the pieces through a queue to the calling thread, where auPump collects them
 * and splitComplete emits what is finished. The emit callback therefore runs on the thread that
 * called pumpAU. The unfinished tail stays in pending_ until more bytes, the idle timer or the end
 * of the output releases it.
 */
#include "host/h264/au_split.h"

#include <fmt/format.h>

#include <thread>

#include "common/bounded_queue.h"

namespace omb::h264 {
namespace {

// Next start code 00 00 01 at or after `from` whose NAL header byte is inside
// the buffer; npos when none.
std::size_t nextStart(ByteView b, std::size_t from) {
  for (std::size_t p = from; p + 3 < b.size(); ++p) {
    if (b[p + 2] > 1) {
      p += 2;  // no start code can begin at p, p+1 or p+2
      continue;
    }
    if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) return p;
  }
  return std::string::npos;
}

// The type is the low five bits of the header byte: 0x67 gives 7 and 0x65 gives 5.
int nalType(ByteView b, std::size_t startCode) { return b[startCode + 3] & 0x1F; }

}  // namespace

Bytes splitComplete(Bytes buf, const EmitFn& emit) {
  ByteView b(buf);
  std::size_t start = 0;
  bool emitted = false;
  std::size_t p = 0;
  while ((p = nextStart(b, p)) != std::string::npos) {
    if (nalType(b, p) != 9) {
      p += 3;
      continue;
    }
    // A zero before the start code makes it the four-byte form 00 00 00 01, and that zero belongs
    // to the new unit.
    std::size_t q = (p > 0 && b[p - 1] == 0) ? p - 1 : p;
    // False for a delimiter at the very start, which closes nothing.
    if (q > start) {
      emit(Bytes(buf.begin() + std::ptrdiff_t(start), buf.begin() + std::ptrdiff_t(q)));
      emitted = true;
      start = q;
    }
    p = q + 4;
  }
  if (!emitted) return buf;
  return Bytes(buf.begin() + std::ptrdiff_t(start), buf.end());
}

bool isKeyUnit(ByteView unit) {
  std::size_t p = 0;
  while ((p = nextStart(unit, p)) != std::string::npos) {
    int t = nalType(unit, p);
    if (t == 5 || t == 7) return true;
    p += 3;
  }
  return false;
}

std::string spsCodec(ByteView unit) {
  std::size_t p = 0;
  while ((p = nextStart(unit, p)) != std::string::npos) {
    // The three bytes after the header must be present; 67 42 c0 1f gives "avc1.42c01f". A set cut
    // shorter is passed over.
    if (nalType(unit, p) == 7 && p + 6 < unit.size())
      return fmt::format("avc1.{:02x}{:02x}{:02x}", unit[p + 4], unit[p + 5], unit[p + 6]);
    p += 3;
  }
  return {};
}

void auPump::onChunk(ByteView b) {
  armed_ = false;
  pending_.insert(pending_.end(), b.begin(), b.end());
  // The kept tail is scanned again with the new bytes, so a start code split between two reads is
  // still found.
  pending_ = splitComplete(std::move(pending_), emit_);
  armed_ = !pending_.empty();
}

void auPump::onTimer() {
  armed_ = false;
  if (pending_.empty()) return;
  Bytes unit;
  unit.swap(pending_);
  emit_(std::move(unit));
}

void auPump::finish() { onTimer(); }

namespace {
struct chunk {
  Bytes b;
  std::string err;  // set on the last chunk
};
}  // namespace

std::string pumpAU(const ReadFn& read, std::chrono::milliseconds idle, const EmitFn& emit) {
  if (idle < std::chrono::milliseconds(1)) idle = std::chrono::milliseconds(6);
  BoundedQueue<chunk> chunks(8);
  std::thread reader([&] {
    Bytes buf(65536);
    for (;;) {
      std::string err;
      std::size_t n = read(buf.data(), buf.size(), err);
      if (n == 0) {
        chunks.push(chunk{{}, err.empty() ? std::string("EOF") : err});
        return;
      }
      chunks.push(chunk{Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(n)), {}});
    }
  });
  auPump pump(emit);
  std::string err;
  std::chrono::steady_clock::time_point fireAt{};
  for (;;) {
    // With nothing pending there is no deadline to keep. An empty result means the deadline
    // passed, and onTimer disarms the pump, so the next wait is open-ended.
    std::optional<chunk> c = pump.armed() ? chunks.popUntil(fireAt) : chunks.pop();
    if (!c) {
      pump.onTimer();
      continue;
    }
    pump.onChunk(c->b);
    if (!c->err.empty()) {
      pump.finish();
      err = c->err;
      break;
    }
    // Each piece moves the deadline, so idle counts from the latest one.
    if (pump.armed()) fireAt = std::chrono::steady_clock::now() + idle;
  }
  reader.join();
  return err;
}

}  // namespace omb::h264

// File transfer throughput over a shaped in-memory link, with and without a
// live picture on the same channel, against the link's raw throughput and the
// picture's frame rate without a transfer, all measured in this run.
//
//   files_transfer_bench [megabytes=40] [link MiB/s=16]
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "host/files/file_service.h"
#include "tests/host_files/file_links.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One ordered channel with a fixed capacity: delivery takes size / capacity.
struct ShapedLink {
  // The thread starts in the body, when all members are built, because run() uses mu, cv and q at
  // once.
  explicit ShapedLink(double bytesPerSec) : cap(bytesPerSec) {
    th = std::thread([this] { run(); });
  }
  // stop is set under mu so that run() cannot miss it between testing its condition and going to
  // sleep. Messages still queued are discarded, since run() looks at stop before the queue.
  ~ShapedLink() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    th.join();
  }
  // Never blocks and sets no limit of its own; senders hold back by asking buffered() or
  // waitBelow() first.
  void push(int kind, std::size_t n) {
    std::lock_guard lock(mu);
    q.push_back({kind, n});
    queued += n;
    cv.notify_all();
  }
  std::size_t buffered() {
    std::lock_guard lock(mu);
    return queued;
  }
  // The limit is inclusive, so 0 means that everything pushed so far has been delivered.
  void waitBelow(std::size_t limit) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return queued <= limit; });
  }
  std::atomic<std::uint64_t> delivered[2]{};  // bytes: 0 file, 1 video
  std::atomic<std::uint64_t> frames{0};
  // File bytes delivered, sampled per second for the peak rate.
  std::vector<std::uint64_t> samples;

 private:
  void run() {
    auto next = Clock::now();
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || !q.empty(); });
      if (stop) return;
      auto [kind, n] = q.front();
      q.pop_front();
      // Released for the sleep, so that push() and buffered() keep working while a message is in
      // transit.
      lock.unlock();
      // Late wake-ups are made up by later messages; only an idle link
      // starts its schedule afresh.
      auto now = Clock::now();
      // Up to 50 ms of lag is kept as credit: after waking 3 ms late, the next message sleeps 3 ms
      // less. Without the reset, a long idle spell would let a burst through at no cost.
      if (next < now - 50ms) next = now;
      // For example, 49152 bytes at 16 MiB/s push the schedule on by about 2.93 ms.
      next += std::chrono::nanoseconds(std::int64_t(double(n) / cap * 1e9));
      std::this_thread::sleep_until(next);
      delivered[kind] += n;
      if (kind == 1) ++frames;
      lock.lock();
      // Lowered only after delivery, so queued includes the message in transit. As delivered is
      // raised first, a caller back from waitBelow(0) reads complete totals.
      queued -= n;
      cv.notify_all();
    }
  }
  double cap;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int, std::size_t>> q;
  std::size_t queued = 0;
  bool stop = false;
  std::thread th;
};

// 30 frames a second of 60 KB, dropped (like media over budget) when the
// channel already holds more than 256 KB.
struct Picture {
  ShapedLink& link;
  std::atomic<bool> stop{false};
  std::atomic<int> offered{0};
  std::thread th;
  explicit Picture(ShapedLink& l) : link(l) {
    th = std::thread([this] {
      auto next = Clock::now();
      while (!stop) {
        // Steps from the previous due time, not from now, so a late wake-up does not lower the
        // frame rate.
        next += 33333us;
        std::this_thread::sleep_until(next);
        ++offered;
        // The check comes before the push, so the queue may pass 256 KiB by one frame. A dropped
        // frame is not retried; it shows up as a lower count in link.frames.
        if (link.buffered() <= 256 * 1024) link.push(1, 60 * 1024);
      }
    });
  }
  // The join can take up to about one frame interval. The link must outlive this object, as the
  // thread uses it until then.
  ~Picture() {
    stop = true;
    th.join();
  }
};

// The first 500 ms are left out, and the count is divided by the time measured, not by the sleep
// asked for.
double measureFps(ShapedLink& link, double secs) {
  Picture pic(link);
  std::this_thread::sleep_for(500ms);
  auto f0 = link.frames.load();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  return double(link.frames.load() - f0) / secondsSince(t0);
}

struct TransferResult {
  double avgMiBs = 0, peakMiBs = 0, secs = 0, fps = 0;
  std::int64_t finalRate = 0;
};

TransferResult runTransfer(const std::string& file, double capacity, bool withPicture) {
  ShapedLink link(capacity);
  // A ready peer link whose media channel is the shaped link; requests run
  // inline.
  struct Roles final : omb::files::FileHost, omb::files::test::FileOnlyLinks {
    ShapedLink& link;
    explicit Roles(ShapedLink& l) : link(l) {}
    bool sendFileJSON(const omb::Json&, bool) override { return true; }
    bool sendBinaryOK(omb::ByteView) override { return false; }
    bool directOnly() override { return true; }
    std::pair<std::int64_t, std::int64_t> linkSignals() override { return {0, 0}; }
    std::string sharedDirSetting() override { return {}; }
    bool runTask(std::function<void()>& fn) override {
      fn();
      return true;
    }
    omb::host::LinkState state() override {
      return {.exists = true, .ready = true, .buffered = link.buffered()};
    }
    // Only the size enters the link; the bytes themselves go nowhere.
    bool sendFileBinary(omb::ByteView b) override {
      link.push(0, b.size());
      return true;
    }
  } roles(link);
  omb::files::FixedVolumes volumes;
  omb::files::FileService svc(roles, &roles, volumes);

  // Declared after link, so it is destroyed first and its thread never touches a dead link.
  std::unique_ptr<Picture> pic;
  if (withPicture) pic = std::make_unique<Picture>(link);
  std::atomic<bool> done{false};
  // Not atomic: only the sampler writes it, and it is read after the join.
  double peak = 0;
  std::thread sampler([&] {
    std::uint64_t last = 0;
    while (!done) {
      std::this_thread::sleep_for(1s);
      std::uint64_t now = link.delivered[0];
      // At a steady 16 MiB/s a 40 MiB file gives samples of 16, 16 and 8, so the short last second
      // does not lower the peak.
      peak = std::max(peak, double(now - last) / 1048576.0);
      last = now;
    }
  });
  auto f0 = link.frames.load();
  auto t0 = Clock::now();
  svc.onMessage(omb::Json{{"t", "fs.get"}, {"path", file}});
  // The count covers both kinds, so with a picture this also needs a gap between frames. At 16
  // MiB/s a frame fills about 3.7 ms of every 33 ms.
  link.waitBelow(0);
  TransferResult r;
  // Taken before the join, because the sampler may need up to another second to notice done.
  r.secs = secondsSince(t0);
  r.fps = double(link.frames.load() - f0) / r.secs;
  done = true;
  sampler.join();
  r.avgMiBs = double(link.delivered[0]) / 1048576.0 / r.secs;
  r.peakMiBs = peak;
  r.finalRate = svc.fp.rateNow();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = argc > 1 ? std::size_t(atoi(argv[1])) : 40;
  double capacity = (argc > 2 ? atof(argv[2]) : 16.0) * 1048576.0;
  omb::logInit({.prefix = "bench", .toStderr = false});

  // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
  char tmpl[] = "/tmp/omb_files_bench_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string file = dir + "/payload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20, 'x');
    for (std::size_t i = 0; i < mb; ++i) out.write(block.data(), std::streamsize(block.size()));
  }

  // Raw: 48 KiB messages as fast as the channel takes them.
  double raw = 0;
  {
    ShapedLink link(capacity);
    auto t0 = Clock::now();
    std::size_t n = std::min<std::size_t>(mb, 32) * 1048576;
    // The last message may overshoot: 32 MiB takes 683 messages, 16 KiB more than n. The rate is
    // therefore worked out from delivered, not from n.
    for (std::size_t sent = 0; sent < n; sent += 49152) {
      // Keeps up to 1 MiB waiting, about 62 ms of work at 16 MiB/s, so the link does not run dry
      // between pushes.
      link.waitBelow(1 << 20);
      link.push(0, 49152);
    }
    link.waitBelow(0);
    raw = double(link.delivered[0]) / 1048576.0 / secondsSince(t0);
  }
  double fpsBase = 0;
  {
    // Each measurement gets its own link, so counters and schedule start from zero.
    ShapedLink link(capacity);
    fpsBase = measureFps(link, 4.0);
  }
  TransferResult alone = runTransfer(file, capacity, false);
  TransferResult shared = runTransfer(file, capacity, true);

  std::printf("link capacity           %.1f MiB/s, payload %zu MiB\n", capacity / 1048576.0, mb);
  std::printf("raw link throughput     %.2f MiB/s\n", raw);
  std::printf("picture alone           %.1f fps\n", fpsBase);
  std::printf("transfer alone          avg %.2f MiB/s, peak %.2f MiB/s (%.0f%% of raw), %.1f s, pacer %lld KiB/s\n",
              alone.avgMiBs, alone.peakMiBs, alone.peakMiBs / raw * 100, alone.secs,
              (long long)alone.finalRate / 1024);
  std::printf("transfer with picture   avg %.2f MiB/s, peak %.2f MiB/s, %.1f s, pacer %lld KiB/s\n",
              shared.avgMiBs, shared.peakMiBs, shared.secs, (long long)shared.finalRate / 1024);
  std::printf("picture during transfer %.1f fps (%.0f%% of its rate alone; goal >= 80%%)\n", shared.fps,
              shared.fps / fpsBase * 100);
  std::printf("pacer ceiling reached   %s (goal: peak >= 6 MiB/s less 5%%)\n",
              alone.peakMiBs >= 6.0 * 0.95 ? "yes" : "no");
  std::error_code ec;
  // The error_code overload does not throw, so a failed clean-up leaves the results and the exit
  // code alone.
  std::filesystem::remove_all(dir, ec);
  return 0;
}

/*
 * Sends each line through one spdlog logger to a memory ring and, as the options ask, to stderr
 * and a file. Logger and ring are kept as a pair in one process-wide state, built with defaults on
 * first use or replaced by logInit. Writers copy the logger pointer under the state's mutex and
 * log after releasing it; readers get copies of the ring's lines.
 */
#include "common/log.h"

#include <deque>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/ui_log_ring.h"

namespace omb {
namespace {

class RingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RingSink(std::size_t cap) : cap_(cap) {}
  std::vector<std::string> lines() {
    std::lock_guard lk(mutex_);
    return {ring_.begin(), ring_.end()};
  }
  void clear() {
    std::lock_guard lk(mutex_);
    ring_.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held, so locking it here would deadlock; lines() and
  // clear() are called from outside and must lock it themselves.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Must come before the move below, which leaves line unspecified.
    uiLogRing().write(line);
    ring_.push_back(std::move(line));
    while (ring_.size() > cap_) ring_.pop_front();
  }
  void flush_() override {}

 private:
  std::size_t cap_;
  std::deque<std::string> ring_;
};

struct LogState {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<RingSink> ring;
};

LogState& state() {
  static LogState s;
  return s;
}

// The returned shared_ptr keeps a logger alive for a caller still writing while logInit swaps in
// another.
std::shared_ptr<spdlog::logger> current() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!s.logger) {
    s.ring = std::make_shared<RingSink>(500);
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s.logger = std::make_shared<spdlog::logger>("omb", spdlog::sinks_init_list{err, s.ring});
    s.logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
    s.logger->flush_on(spdlog::level::trace);
  }
  return s.logger;
}

}  // namespace

void logInit(const LogOptions& opts) {
  auto& s = state();
  std::vector<spdlog::sink_ptr> sinks;
  auto ring = std::make_shared<RingSink>(opts.ringLines);
  sinks.push_back(ring);
  if (opts.toStderr) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  if (!opts.filePath.empty()) {
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(opts.filePath));
    } catch (const spdlog::spdlog_ex& e) {
      // A file that can't be opened costs only the file sink; the logger is still built from the
      // others.
      fmt::print(stderr, "log file {}: {}\n", opts.filePath, e.what());
    }
  }
  auto logger = std::make_shared<spdlog::logger>("omb", sinks.begin(), sinks.end());
  std::string prefix = opts.prefix.empty() ? "" : "[" + opts.prefix + "] ";
  logger->set_pattern(prefix + "%Y/%m/%d %H:%M:%S %v");
  logger->flush_on(spdlog::level::trace);
  std::lock_guard lk(s.mu);
  s.logger = std::move(logger);
  s.ring = std::move(ring);
}

// The text is passed as a plain string, so braces in msg are not read as format fields.
void logLine(std::string_view msg) { current()->info(msg); }

std::vector<std::string> logRecent() {
  // Makes sure a ring exists, since logInit may not have run.
  current();
  auto& s = state();
  std::shared_ptr<RingSink> ring;
  {
    std::lock_guard lk(s.mu);
    ring = s.ring;
  }
  return ring->lines();
}

void logClearRecent() {
  current();
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.ring->clear();
}

bool logContains(std::string_view needle) {
  for (auto& l : logRecent())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace omb

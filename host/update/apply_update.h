#pragma once
// The updater copy's side of an update: the program started as
//   <copy> -apply-update -src <package> -dst <target> [-pid <old>] [-unit <service>]
// waits for the old host to end, puts the package in place of the target and
// starts it again.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace omb::update {

struct ApplyRequest {
  std::string src, dst;
  int pid = 0;        // the old host; 0: not waited for
  std::string unit;   // the service the old host ran as; empty: started by hand
};

// None unless `args` hold "-apply-update"; an error when -src or -dst is
// missing.
std::optional<Result<ApplyRequest>> applyRequest(const std::vector<std::string>& args);

// True once process `pid` is gone; false after `timeout`.
bool waitProcessGone(int pid, std::chrono::milliseconds timeout);

// Replaces `dst` by a copy of `src` in one step: the copy is written beside
// `dst`, flushed to disk and renamed over it, so `dst` is always either the
// old or the new program.
Result<void> replaceProgram(const std::string& src, const std::string& dst);

}  // namespace omb::update

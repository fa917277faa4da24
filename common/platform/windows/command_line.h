#pragma once
// The Windows command line of an argument list: CreateProcessW takes one
// string, and the child splits it again (CommandLineToArgvW and the C
// runtime follow the same rules). Quoting by those rules means an argument
// with spaces, quotes or trailing backslashes reaches the child unchanged.
// No system headers: built and tested on every platform.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace omb::win {

// One argument after the program name, quoted only when it must be.
std::string quoteArgument(std::string_view arg);

// The whole line. The program name is split by simpler rules (up to the next
// quote, no backslash escapes), so it is only wrapped in quotes; a name that
// holds a quote cannot be expressed and is refused, as is any NUL byte.
Result<std::string> commandLine(const std::vector<std::string>& argv);

}  // namespace omb::win

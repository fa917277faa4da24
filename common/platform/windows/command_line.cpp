#include "common/platform/windows/command_line.h"

namespace omb::win {

std::string quoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    // Backslashes count as escapes only right before a quote: double them
    // there, and escape the quote itself.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote as well.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

Result<std::string> commandLine(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error{"no program"};
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return Error{"argument holds a NUL byte"};
  const std::string& prog = argv[0];
  if (prog.empty() || prog.find('"') != std::string::npos) return Error{"bad program name: " + prog};
  std::string line = prog.find_first_of(" \t") == std::string::npos ? prog : "\"" + prog + "\"";
  for (std::size_t i = 1; i < argv.size(); i++) {
    line.push_back(' ');
    line += quoteArgument(argv[i]);
  }
  return line;
}

}  // namespace omb::win

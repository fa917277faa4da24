#pragma once
// The viewer's command line: one option that connects at once and the
// unattended self-test options.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace omb::viewer {

struct Options {
  std::string connect{};   // raw code from "-connect"/"--connect"/"-connect="; empty: none
  std::string snap{};      // PNG path written 5 s after start
  std::string upload{};    // local file uploaded when the remote view is first entered
  std::string download{};  // remote file fetched then
  std::string ls{};        // remote folder listed then
  std::string mouse{};     // "x,y" remote pixel clicked then
};

// Left to right; unknown arguments are ignored, an option whose value would
// be missing is ignored, a later occurrence wins. The value is examined as an
// option in its own turn. `args` excludes the program name.
Options scanOptions(const std::vector<std::string>& args);
Options scanOptions(int argc, char** argv);

// The ASCII letters and digits of `s`, in order, at most ten of them. The
// result may still fail validCode (0, 1, l, o, I, O survive).
std::string sanitizeCode(std::string_view s);

// "x,y" as two decimal integers; a part that does not parse stays 0.
std::pair<int, int> parseMousePoint(std::string_view s);

}  // namespace omb::viewer

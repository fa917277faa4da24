/*
 * Reads the command line in one pass and reduces typed text to usable values: a code to its
 * letters and digits, a point to two integers. Nothing here reports an error; a bad number simply
 * becomes 0. The argc/argv overload drops the program name and hands the rest to the vector
 * overload.
 */
#include "viewer/config/options.h"

#include <charconv>

#include "common/text.h"

namespace omb::viewer {

Options scanOptions(const std::vector<std::string>& args) {
  Options o;
  // "-name" or "--name".
  auto valued = [](std::string_view a, std::string_view name) {
    if (a.starts_with("--")) a.remove_prefix(2);
    else if (a.starts_with("-")) a.remove_prefix(1);
    else return false;
    return a == name;
  };
  // The index moves by one even after a match, so in "-snap -connect abc" snap becomes "-connect"
  // and connect still becomes "abc".
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.starts_with("-connect=")) {
      std::string_view v = a.substr(9);
      if (!v.empty()) o.connect = std::string(v);
      continue;
    }
    if (i + 1 >= args.size()) continue;  // a valued option standing last
    const std::string& v = args[i + 1];
    if (valued(a, "connect")) {
      if (!v.empty()) o.connect = v;
    } else if (valued(a, "snap")) {
      o.snap = v;
    } else if (valued(a, "upload")) {
      o.upload = v;
    } else if (valued(a, "download")) {
      o.download = v;
    } else if (valued(a, "ls")) {
      o.ls = v;
    } else if (valued(a, "mouse")) {
      o.mouse = v;
    }
  }
  return o;
}

Options scanOptions(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return scanOptions(args);
}

std::string sanitizeCode(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (out.size() >= 10) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      out.push_back(c);
  }
  return out;
}

std::pair<int, int> parseMousePoint(std::string_view s) {
  auto num = [](std::string_view p) {
    p = trimSpace(p);
    int v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // The whole part must be consumed, so "12px" gives 0 rather than 12; a number too large for
    // int gives 0 too.
    if (ec != std::errc() || end != p.data() + p.size()) return 0;
    return v;
  };
  std::size_t comma = s.find(',');
  if (comma == std::string_view::npos) return {num(s), 0};
  return {num(s.substr(0, comma)), num(s.substr(comma + 1))};
}

}  // namespace omb::viewer

/*
 * Turns names and paths into predictable forms by plain text work, without touching the file
 * system. The path helpers build on one another: dirOf relies on cleanPath to tidy what it cuts
 * off.
 */
#include "host/files/names.h"

#include <random>
#include <vector>

#include <openssl/rand.h>

namespace omb::files {

// Separators are unified first so that the drive and folder cuts need to know only "/". For
// example "C:\docs\a..b.txt" becomes "/docs/a..b.txt", then "a..b.txt", and finally "a_b.txt".
std::string safeName(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
    if (c == '\0') c = '_';  // would cut the name short at the system call
  }
  if (s.size() >= 2 && s[1] == ':' &&
      ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')))
    s.erase(0, 2);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Pairs are taken from the left without overlap, so "..." gives "_." and no ".." remains.
    if (s.compare(i, 2, "..") == 0) {
      out += '_';
      i += 2;
    } else {
      out += s[i++];
    }
  }
  if (out.empty() || out == "." || out == "/") return "file";
  return out;
}

std::string randomDigits(int n) {
  if (n <= 0) return {};
  std::vector<unsigned char> buf(std::size_t(n), 0);
  if (RAND_bytes(buf.data(), n) != 1) {
    // The source never fails on a working system; fall back rather than
    // hand out a fixed id.
    std::random_device rd;
    for (auto& b : buf) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char b : buf) out += char('0' + b % 10);
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    // Drops the last kept element. With nothing left to drop, a rooted path ignores the ".." and a
    // relative one keeps it: "/../b" gives "/b", while "a/../../b" gives "../b".
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(e);
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string dirOf(std::string_view cleaned) {
  auto slash = cleaned.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/a" yields "/" and not an empty string, which would
  // clean to ".".
  return cleanPath(cleaned.substr(0, slash + 1));
}

std::string baseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace omb::files

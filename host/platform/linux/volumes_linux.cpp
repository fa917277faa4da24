// "/" first, then the user's home, then every mount backed by a device that
// is not part of the system itself (USB sticks, extra disks).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/files/volumes.h"

namespace omb::files {

namespace {

// stat follows symbolic links, so a link to a folder counts; a path that cannot be examined does
// not.
bool isFolder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string homeDir() {
  // An empty HOME is treated like a missing one and falls back to the password database.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// /proc/mounts escapes blanks and backslashes as \ooo.
std::string unescapeMount(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto oct = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    // "\040" becomes 0*64 + 4*8 + 0 = 32, a blank. A backslash without three octal digits after it
    // is kept as it is.
    if (s[i] == '\\' && i + 3 < s.size() && oct(i + 1) && oct(i + 2) && oct(i + 3)) {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool systemMount(const std::string& m) {
  static const char* const kSystem[] = {"/boot", "/usr", "/var", "/etc", "/opt", "/snap",
                                        "/proc", "/sys", "/dev", "/run/user", "/tmp"};
  if (m == "/") return true;
  for (const char* p : kSystem) {
    std::string pre = p;
    // The added slash limits the match to whole path components: "/var/data" is under "/var",
    // "/variant" is not.
    if (m == pre || m.rfind(pre + "/", 0) == 0) return true;
  }
  return false;
}

class LinuxVolumeLister : public VolumeLister {
 public:
  std::vector<std::string> roots() override {
    std::vector<std::string> out{"/"};
    std::string home = homeDir();
    if (!home.empty() && home != "/" && isFolder(home)) out.push_back(home);
    std::vector<std::string> mounts;
    std::ifstream in("/proc/self/mounts");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string dev, dir;
      // Splitting at blanks works because blanks inside a path are still escaped here; the
      // unescaping has to come afterwards.
      if (!(ls >> dev >> dir)) continue;
      // Leaves out mounts without a device node, such as tmpfs or network shares.
      if (dev.rfind("/dev/", 0) != 0) continue;
      dir = unescapeMount(dir);
      if (systemMount(dir) || !isFolder(dir)) continue;
      // The home folder may be a mount of its own and is then already listed.
      if (std::find(out.begin(), out.end(), dir) != out.end()) continue;
      if (std::find(mounts.begin(), mounts.end(), dir) != mounts.end()) continue;
      mounts.push_back(dir);
    }
    // Only the extra mounts are sorted, so "/" and the home folder keep the first places.
    std::sort(mounts.begin(), mounts.end());
    out.insert(out.end(), mounts.begin(), mounts.end());
    return out;
  }
};

}  // namespace

std::unique_ptr<VolumeLister> createVolumeLister() { return std::make_unique<LinuxVolumeLister>(); }

}  // namespace omb::files

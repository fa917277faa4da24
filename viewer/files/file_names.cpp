/*
 * Builds local download paths and remote paths, and formats sizes for display. Only the folder
 * check and the HOME lookup consult the system; the rest is plain string work, and no folder is
 * created here.
 */
#include "viewer/files/file_names.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

namespace omb::viewer::files {

namespace {

bool isFolder(const std::string& path) {
  // stat follows symbolic links, so a link to a folder counts as one.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

std::string humanSize(std::int64_t n) {
  if (n >= 1073741824) return fmt::format("{:.1f} GB", double(n) / 1073741824.0);
  if (n >= 1048576) return fmt::format("{:.1f} MB", double(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.0f} KB", double(n) / 1024.0);
}

std::string downloadDir(const std::string& home) {
  std::string base = join(home, "Downloads");
  if (!isFolder(base)) base = join(home, "Desktop");
  return join(base, "翎澈下载");
}

std::string downloadDir() {
  const char* h = std::getenv("HOME");
  return downloadDir(h && *h ? std::string(h) : std::string("."));
}

std::string remoteBaseName(std::string_view name) {
  auto sep = name.find_last_of("/\\");
  std::string base(sep == std::string_view::npos ? name : name.substr(sep + 1));
  // A C string path would end at the first NUL, so each one becomes an underscore.
  for (char& c : base)
    if (c == '\0') c = '_';
  if (base.empty() || base == "." || base == "..") return "file.bin";
  return base;
}

std::string joinRemote(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  // A backslash anywhere or a colon in second place marks the Windows style: "C:" and "a" give
  // "C:\a", while "/home" and "a" give "/home/a".
  bool windows = folder.find('\\') != std::string_view::npos ||
                 (folder.size() >= 2 && folder[1] == ':');
  char sep = windows ? '\\' : '/';
  std::string out(folder);
  if (out.back() != sep) out += sep;
  out += name;
  return out;
}

}  // namespace omb::viewer::files

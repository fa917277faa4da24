/*
 * Loads and saves the viewer's settings as a JSON object in a per-user data directory. Loading
 * starts from defaults, overlays the saved values, then lets a server.txt in the given program
 * directory replace the server. Saving writes the same keys back to the path that loading stored
 * in the Config. File problems are not reported: loading keeps the defaults and saving gives up
 * quietly.
 */
#include "viewer/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/message.h"
#include "common/text.h"

namespace omb::viewer {
namespace fs = std::filesystem;

namespace {

bool readFile(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

// A variable set to an empty string counts as unset.
bool nonEmpty(const char* s) { return s != nullptr && *s != '\0'; }

}  // namespace

// The first usable variable wins: with appdata empty, xdgConfig null and home /home/u, the result
// lies under /home/u/.config. With none usable, it is relative to the working directory.
fs::path appDataDirFrom(const char* appdata, const char* xdgConfig, const char* home) {
  if (nonEmpty(appdata)) return fs::path(appdata) / "Ombervale";
  if (nonEmpty(xdgConfig)) return fs::path(xdgConfig) / "Ombervale";
  if (nonEmpty(home)) return fs::path(home) / ".config" / "Ombervale";
  return fs::path(".") / "Ombervale";
}

fs::path appDataDir() {
  return appDataDirFrom(std::getenv("APPDATA"), std::getenv("XDG_CONFIG_HOME"),
                        std::getenv("HOME"));
}

fs::path configPath(const fs::path& dataDir) { return dataDir / "viewer.json"; }

bool ensureDataDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  return fs::is_directory(dir, ec);
}

fs::path exeDir() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable link the working directory stands in.
  if (ec || p.empty()) return ".";
  return p.parent_path();
}

Config loadConfig(const fs::path& dataDir, const fs::path& exeDir) {
  Config cfg;
  cfg.path = configPath(dataDir);
  std::string text;
  if (readFile(cfg.path, text)) {
    if (auto obj = parseObject(text)) {
      // Only string values count; anything else keeps the default.
      if (auto it = obj->find("server"); it != obj->end() && it->is_string())
        cfg.Server = it->get<std::string>();
      if (auto it = obj->find("last_id"); it != obj->end() && it->is_string())
        cfg.LastID = it->get<std::string>();
      if (auto it = obj->find("tls_pin"); it != obj->end() && it->is_string())
        cfg.TLSPin = it->get<std::string>();
      if (auto it = obj->find("tls_ca_file"); it != obj->end() && it->is_string())
        cfg.TLSCAFile = it->get<std::string>();
      if (auto it = obj->find("sound"); it != obj->end() && it->is_boolean()) cfg.Sound = it->get<bool>();
      if (auto it = obj->find("clip_sync"); it != obj->end() && it->is_boolean())
        cfg.ClipSync = it->get<bool>();
    }
  }
  // Read after the JSON so that it wins; a file of only whitespace changes nothing.
  if (readFile(exeDir / "server.txt", text)) {
    std::string_view s = trimSpace(text);
    if (!s.empty()) cfg.Server = std::string(s);
  }
  // Also catches a saved server that is an empty string.
  if (cfg.Server.empty()) cfg.Server = kDefaultServer;
  return cfg;
}

void Config::save() const {
  if (path.empty()) return;
  if (!ensureDataDir(path.parent_path())) return;
  Json obj = Json::object();
  obj["server"] = Server;
  obj["last_id"] = LastID;
  // Written only when set, so a plain setup's file stays as it was.
  if (!TLSPin.empty()) obj["tls_pin"] = TLSPin;
  if (!TLSCAFile.empty()) obj["tls_ca_file"] = TLSCAFile;
  // Sound off and clip sync on are left out of the file, so loading relies on Config starting with
  // those values.
  if (Sound) obj["sound"] = true;
  if (!ClipSync) obj["clip_sync"] = false;
  // Built in full before the file is opened, because O_TRUNC discards the old contents at once.
  std::string text;
  try {
    // Invalid UTF-8 typed into a field is replaced rather than losing the file.
    text = obj.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return;
  }
  // Created 0600 from the start: the file names the last code used.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    // One write may take only part of the text, so the remainder is offered again.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(std::size_t(n));
  }
  ::close(fd);
}

}  // namespace omb::viewer

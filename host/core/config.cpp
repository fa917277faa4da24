/*
 * Loads and saves the host's JSON settings and derives its folders, log file names and server
 * address. Loading starts from the defaults in Config, overlays the fields whose JSON type fits,
 * renews the connection code where needed, lets server.txt override the server and replaces
 * unusable numbers. The file is written back only when the code or the server.txt address changed
 * something. Nothing here keeps state between calls: callers own the Config and pass in the random
 * source and the environment lookup.
 */
#include "host/core/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/code.h"
#include "common/text.h"

namespace omb::host {
namespace fs = std::filesystem;

// Each random byte picks one character by its remainder modulo the alphabet size, so the result
// has exactly kCodeLength characters. A missing or failing source gives none, not a predictable
// code.
std::optional<std::string> newCode(const RandomFn& random) {
  std::uint8_t b[kCodeLength];
  if (!random || !random(b, sizeof b)) return std::nullopt;
  std::string code;
  for (std::uint8_t x : b) code.push_back(kCodeAlphabet[x % kCodeAlphabet.size()]);
  return code;
}

namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing key or a value of another type leaves `out` alone, so the default survives. The type
// test also keeps get() from throwing.
void takeString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}

// Accepts only integers that fit an int; 20.5 or 3000000000 leaves `out` unchanged.
void takeInt(const nlohmann::json& j, const char* key, int& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    // Unsigned values need their own test, because a huge one turns negative as int64:
    // 18446744073709551615 would read as -1 and pass the range check below.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<int>::max()))
      return;
    if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) out = int(v);
  }
}

void takeBool(const nlohmann::json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_boolean()) out = it->get<bool>();
}

}  // namespace

std::string encodeConfig(const Config& c) {
  // ordered_json keeps the order of insertion; the plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["device_id"] = c.deviceID;
  j["secret"] = c.secret;
  j["bind_code"] = c.bindCode;
  j["code"] = c.code;
  j["server"] = c.server;
  j["fps"] = c.fps;
  j["scale"] = c.scale;
  j["quality"] = c.quality;
  j["shared_dir"] = c.sharedDir;
  // The optional fields are left out when empty. An absent key loads as empty again, so nothing is
  // lost.
  if (!c.retireID.empty()) j["retire_id"] = c.retireID;
  if (!c.retireSecret.empty()) j["retire_secret"] = c.retireSecret;
  j["keep_discon"] = c.keepDiscon;
  j["fixed_code"] = c.fixedCode;
  if (!c.tlsPin.empty()) j["tls_pin"] = c.tlsPin;
  if (!c.tlsCAFile.empty()) j["tls_ca_file"] = c.tlsCAFile;
  if (!c.updateKey.empty()) j["update_key"] = c.updateKey;
  // Replace invalid UTF-8 rather than throw: a hostile server.txt must not
  // take the host down.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Rewrites the whole file in place. False can also mean that the text was written but its mode
// could not be set.
bool saveConfig(const std::string& path, const Config& cfg) {
  std::string text = encodeConfig(cfg);
  {
    // The inner scope closes and flushes the stream before the permissions are changed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out) return false;
  }
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  return !ec;
}

ConfigLoad loadConfig(const std::string& path, const LoadContext& ctx) {
  ConfigLoad r;
  Config& c = r.cfg;
  if (auto text = readFile(path)) {
    // With exceptions off, malformed text gives a discarded value, and the host goes on with the
    // defaults.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      takeString(j, "device_id", c.deviceID);
      takeString(j, "secret", c.secret);
      takeString(j, "bind_code", c.bindCode);
      takeString(j, "code", c.code);
      takeString(j, "server", c.server);
      takeInt(j, "fps", c.fps);
      takeInt(j, "scale", c.scale);
      takeInt(j, "quality", c.quality);
      takeString(j, "shared_dir", c.sharedDir);
      takeString(j, "retire_id", c.retireID);
      takeString(j, "retire_secret", c.retireSecret);
      takeBool(j, "keep_discon", c.keepDiscon);
      takeBool(j, "fixed_code", c.fixedCode);
      takeString(j, "tls_pin", c.tlsPin);
      takeString(j, "tls_ca_file", c.tlsCAFile);
      takeString(j, "update_key", c.updateKey);
    }
  }
  bool dirty = false;
  // Without a fixed code every load makes a new one. A fixed code is kept only while it is valid;
  // otherwise it too is replaced and saved.
  if (!c.fixedCode || !validCode(c.deviceID)) {
    auto code = newCode(ctx.random);
    if (!code) {
      r.error = "系统随机源不可用，无法生成识别码";
      return r;
    }
    c.deviceID = *code;
    dirty = true;
  }
  // Whatever the file held for these three is dropped, so each load hands them on empty.
  c.secret.clear();
  c.bindCode.clear();
  c.code.clear();
  if (c.sharedDir.empty()) c.sharedDir = ctx.defaultSharedDir;
  if (!ctx.exeDir.empty()) {
    if (auto text = readFile((fs::path(ctx.exeDir) / "server.txt").string())) {
      std::string s(trimSpace(*text));
      // A non-blank server.txt wins over the stored address. Comparing first avoids rewriting the
      // configuration on every start when both already agree.
      if (!s.empty() && s != c.server) {
        c.server = s;
        dirty = true;
      }
    }
  }
  if (c.server.empty()) c.server = std::string(kDefaultServer);
  // Only values below 1 are replaced, so 0 or -5 fps becomes 20; there is no upper limit here.
  // These repairs do not mark the configuration as dirty.
  if (c.fps < 1) c.fps = 20;
  if (c.scale < 1) c.scale = 100;
  if (c.quality < 1) c.quality = 70;
  if (!c.sharedDir.empty()) makeDirs(c.sharedDir);
  if (dirty) {
    saveConfig(path, c);
    r.saved = true;
  }
  return r;
}

// Blank text gives the default server. A bare name gets https in front, an explicit http is kept,
// and all trailing slashes go, so that paths can be appended.
std::string normalizeServer(std::string_view text) {
  std::string s(trimSpace(text));
  if (s.empty()) return std::string(kDefaultServer);
  if (!s.starts_with("http://") && !s.starts_with("https://")) s = "https://" + s;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// An unset variable and an empty one look the same to callers, which is why appDataDir tests only
// for empty.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string appDataDir(const EnvFn& env) {
  std::string name(kDataFolderName);
  if (auto a = env("APPDATA"); !a.empty()) return (fs::path(a) / name).string();
  if (auto x = env("XDG_CONFIG_HOME"); !x.empty()) return (fs::path(x) / name).string();
  if (auto h = env("HOME"); !h.empty()) return (fs::path(h) / ".config" / name).string();
  return (fs::path(".") / name).string();
}

std::string defaultSharedDir(const std::string& home) {
  std::error_code ec;
  fs::path base = home.empty() ? fs::path(".") : fs::path(home);
  fs::path dl = base / "Downloads";
  if (fs::is_directory(dl, ec)) return (dl / std::string(kReceiveFolderName)).string();
  return (base / "Documents" / std::string(kReceiveFolderName)).string();
}

std::string logFileName(const std::string& sid) {
  if (sid == "0" || sid == "1") return "host.log";
  return "host-s" + sid + ".log";
}

// A file of exactly 2097152 bytes stays. A missing file or a failed size query gives false.
bool trimLogFile(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size <= std::uintmax_t(kMaxLogBytes)) return false;
  return fs::remove(path, ec);
}

bool makeDirs(const std::string& path, std::string* err) {
  std::error_code ec;
  fs::create_directories(path, ec);
  // Success is judged by `ec`, because create_directories also returns false for a folder that
  // already exists. On success `err` is left untouched.
  if (ec) {
    if (err) *err = "mkdir " + path + ": " + ec.message();
    return false;
  }
  if (!fs::is_directory(path, ec)) {
    if (err) *err = "mkdir " + path + ": not a directory";
    return false;
  }
  return true;
}

}  // namespace omb::host

#pragma once
// `Config`: the host's persisted settings (config.json in the data folder),
// and the folder and file rules around it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace omb::host {

inline constexpr std::string_view kDefaultServer = "http://127.0.0.1:8090";
inline constexpr std::string_view kDataFolderName = "Ombervale";
inline constexpr std::string_view kReceiveFolderName = "翎澈接收";
inline constexpr std::int64_t kMaxLogBytes = 2097152;

struct Config {
  std::string deviceID;      // "device_id"
  std::string secret;        // "secret"
  std::string bindCode;      // "bind_code"
  std::string code;          // "code"
  std::string server{kDefaultServer};
  int fps = 20;
  int scale = 100;
  int quality = 70;
  std::string sharedDir;     // "shared_dir"
  std::string retireID;      // "retire_id"
  std::string retireSecret;  // "retire_secret"
  bool keepDiscon = false;   // "keep_discon"
  bool fixedCode = false;    // "fixed_code"
  std::string tlsPin;        // "tls_pin": hex SHA-256 of the server certificate; empty: none
  std::string tlsCAFile;     // "tls_ca_file": PEM CAs trusted instead of the system store
  std::string updateKey;     // "update_key": base64 Ed25519 key of a self-hosted publisher; empty: the built-in one

  bool operator==(const Config&) const = default;
};

using RandomFn = std::function<bool(std::uint8_t*, std::size_t)>;

// A fresh connection code; none when the random source fails.
std::optional<std::string> newCode(const RandomFn& random);

struct LoadContext {
  std::string exeDir;            // where server.txt may sit; empty: none
  std::string defaultSharedDir;
  RandomFn random;
};

struct ConfigLoad {
  Config cfg;
  bool saved = false;
  std::string error;  // set only when no connection code could be made
};

ConfigLoad loadConfig(const std::string& path, const LoadContext& ctx);
// Indented JSON, keys in their fixed order, mode 0600; false on error.
bool saveConfig(const std::string& path, const Config& cfg);
std::string encodeConfig(const Config& cfg);

std::string normalizeServer(std::string_view text);

// Environment lookups are passed in so tests need not touch the process's.
using EnvFn = std::function<std::string(const char*)>;
std::string envValue(const char* name);

// "$APPDATA/Ombervale"; else "$XDG_CONFIG_HOME/Ombervale"; else
// "$HOME/.config/Ombervale"; else "./Ombervale".
std::string appDataDir(const EnvFn& env = envValue);
// "<home>/Downloads/翎澈接收", or under "Documents" without a Downloads folder.
std::string defaultSharedDir(const std::string& home);
// "host.log" for sessions "0" and "1", else "host-s<sid>.log".
std::string logFileName(const std::string& sid);
// Deletes the file when it is over 2 MiB; true when it did.
bool trimLogFile(const std::string& path);
// mkdir -p with mode 0755; false with `err` set on failure.
bool makeDirs(const std::string& path, std::string* err = nullptr);

}  // namespace omb::host

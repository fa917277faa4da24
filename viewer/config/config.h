#pragma once
// The viewer's persisted settings ("viewer.json") and where they live.
#include <filesystem>
#include <string>

namespace omb::viewer {

inline constexpr const char* kDefaultServer = "http://127.0.0.1:8090";
inline constexpr const char* kAppVersion = "0.1.0";

struct Config {
  std::string Server = kDefaultServer;  // "server": address as typed, or an automatic word
  std::string LastID;                   // "last_id": last code used
  std::string TLSPin;     // "tls_pin": hex SHA-256 of the server certificate; empty: none
  std::string TLSCAFile;  // "tls_ca_file": PEM CAs trusted instead of the system store
  bool Sound = false;     // "sound": play the host's sound (the toolbar's toggle)
  bool ClipSync = true;   // "clip_sync": share the clipboard with the host

  std::filesystem::path path;  // where save() writes; empty: nowhere

  // Pretty-printed JSON, mode 0600, creating the folder (0755) first.
  // Failures are ignored: the settings simply stay unsaved.
  void save() const;
};

// "$APPDATA/Ombervale" when APPDATA is set, else "$XDG_CONFIG_HOME/Ombervale",
// else "~/.config/Ombervale"; "./Ombervale" when even HOME is unset.
std::filesystem::path appDataDir();
std::filesystem::path appDataDirFrom(const char* appdata, const char* xdgConfig, const char* home);
std::filesystem::path configPath(const std::filesystem::path& dataDir);

// Creates the folder with parents, mode 0755; false when it cannot.
bool ensureDataDir(const std::filesystem::path& dir);

// Folder of the running executable ("." when unknown).
std::filesystem::path exeDir();

// Defaults, then "viewer.json" in dataDir over them (unreadable or malformed:
// ignored), then a non-blank "server.txt" in exeDir replaces Server.
Config loadConfig(const std::filesystem::path& dataDir, const std::filesystem::path& exeDir);

}  // namespace omb::viewer

#pragma once
// The host's operating-system services, one small interface per capability.
// `createHostPlatform()` is defined in exactly one platform back end
// (host/platform/linux/); tests build the aggregate from fakes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "host/core/tray_ui.h"

namespace omb::video {
class CapturePlatform;
}
namespace omb::files {
class VolumeLister;
}

namespace omb::host {

class InputInjector;

// `sessionInfo`: who and where this process runs.
struct SessionIdentity {
  std::string sid;   // decimal
  std::string name;  // "session_name"
  std::string user;
};

// One interactive session of the machine ("agent.sessions" items).
struct SessionRecord {
  std::string sid, name, user, state;  // state: active|connected|disconnected|idle|other
};

// What the host tells the viewer and its log about the desktop session, in
// the platform's own terms (its remote-desktop client, its lock screen).
struct SessionTexts {
  std::string degradedLog;  // format: session id, frame-rate cap
  std::string degradedMsg;
  std::string pausedLog;  // format: session id
  std::string pausedMsg;
  std::string lockedMsg;
  std::string lockedLog;    // the desktop went behind the lock screen
  std::string unlockedLog;  // and came back
};

// Desktop-session facts. Called from the connection task and the stream
// loops; implementations are thread-safe.
class SessionOps {
 public:
  virtual ~SessionOps() = default;
  virtual SessionIdentity currentSession() = 0;
  // None when the machine's session list cannot be read.
  virtual std::optional<std::vector<SessionRecord>> enumerateSessions() = 0;
  // Whether session `sid` is active (connected to its display); none when
  // the state cannot be read.
  virtual std::optional<bool> sessionActive(const std::string& sid) = 0;
  // True while the session's input is owned by a lock or sign-in screen.
  virtual bool desktopLocked() = 0;
  virtual std::string hostName() = 0;
  virtual SessionTexts texts() = 0;
};

// Single instance per session, and waking the instance that holds it.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  // Takes the lock for session `sid` for the life of this object; false when
  // another instance holds it. A lock that cannot be created at all answers
  // true (with `error` set) so the host still starts.
  virtual bool acquire(const std::string& sid, std::string* error) = 0;
  // Asks the running instance of `sid` to show its panel; false when none
  // answered.
  virtual bool wakeRunning(const std::string& sid) = 0;
  // Called on a private thread when a later start asks to be shown.
  virtual void onWake(std::function<void()> fn) = 0;
};

// Process-level services.
class SystemOps {
 public:
  virtual ~SystemOps() = default;
  // Path of the running executable; empty when unknown.
  virtual std::string executablePath() = 0;
  // This process's id, and whether it runs with raised rights (root, an
  // elevated token): the start line and the panel show them.
  virtual int processId() = 0;
  virtual bool elevated() = 0;
  // Fills `out` from the OS cryptographic random source; false on failure.
  virtual bool randomBytes(std::uint8_t* out, std::size_t n) = 0;
  // Ends other host processes of this executable in this session; the count.
  virtual int cleanupStaleSiblings() = 0;
  // Makes sure inbound connections are allowed; true when they are.
  virtual bool ensureFirewallRules() = 0;
  // Starts a detached helper that waits about 2 s and then starts `path`
  // with "-autostart" (and "-hidden" when this process was started hidden).
  virtual void launchRestart(const std::string& path, bool hidden) = 0;
  // Ends the process with `status` (fakes record it and return).
  virtual void exitProcess(int status) = 0;
  virtual int liveThreads() = 0;
  virtual double heapMiB() = 0;
  // Stacks of this process's threads, or a note that none could be taken.
  virtual std::string stackDump() = 0;
  virtual bool isRegularFile(const std::string& path) = 0;
  // The operating system's name as "agent.hello" reports it.
  virtual std::string osName() = 0;
  // Starts the updater copy (argv[0]) detached, so that it outlives this
  // process (under a service manager: outside this service); no waiting.
  virtual Result<void> startUpdater(const std::vector<std::string>& argv) {
    (void)argv;
    return Error{"本平台不支持自动升级"};
  }
  // The updater's last step: starts the replaced program again, through the
  // service manager when `unit` names the service it ran as.
  virtual void restartUpdated(const std::string& path, const std::string& unit) {
    (void)unit;
    launchRestart(path, false);
  }
};

// How a loopback recording delivers its frames (interleaved channels).
enum class SampleKind { unsupported = 0, f32 = 1, s16 = 2, s32 = 3 };

struct SoundFormat {
  int rate = 0;      // Hz
  int channels = 0;
  SampleKind kind = SampleKind::unsupported;
  int bytesPer = 0;  // per sample of one channel
};

// One packet as the sound server handed it over.
struct SoundPacket {
  Bytes data;               // frames × channels × bytesPer; may be empty when silent
  std::uint32_t frames = 0;
  bool silent = false;      // a gap: play `frames` of silence
};

// What the default output device plays, recorded for as long as this object
// lives. Used from one task at a time.
class SoundCapture {
 public:
  virtual ~SoundCapture() = default;
  virtual SoundFormat format() const = 0;
  // The next packet collected so far, without waiting: false when none is
  // waiting. An error once the recording broke (device gone, sound server
  // gone); it does not recover.
  virtual Result<bool> read(SoundPacket& into) = 0;
};

// The devices the modules drive. Each call makes a new one, owned by the
// caller; called once at start-up from the main task (the loopback: once per
// sound run).
class DeviceFactory {
 public:
  virtual ~DeviceFactory() = default;
  // The screen; null when there is none to capture (no display).
  virtual std::unique_ptr<video::CapturePlatform> capture() = 0;
  // Mouse and keyboard injection; null with `*error` set when unavailable.
  virtual std::unique_ptr<InputInjector> input(std::string* error) = 0;
  // Roots of the file tree offered to the viewer.
  virtual std::unique_ptr<files::VolumeLister> volumes() = 0;
  // Starts recording what the default output plays; a new recording per
  // call, made on the sound task. The error text is shown to the controller.
  virtual Result<std::unique_ptr<SoundCapture>> openLoopback() {
    return Error{"没有默认音频输出设备（无声卡，或远程会话里没有音频端点）"};
  }
};

// The desktop's clipboard, in the protocol's terms: UTF-8 text, straight
// BGRA pictures, lists of full paths. Called from the clipboard watcher and
// the dispatcher's tasks, concurrently; implementations serialise their own
// access. Reads answer empty on any failure.
struct ClipPicture {
  int width = 0, height = 0;
  Bytes bgra;  // width*height*4, top row first, alpha not premultiplied
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Changes whenever another owner or new contents arrive.
  virtual std::uint32_t sequence() = 0;
  virtual std::string readText() = 0;
  virtual std::vector<std::string> readFiles() = 0;
  // The picture as a PNG file's bytes; empty when there is none.
  virtual Bytes readPicturePng() = 0;
  virtual Result<void> writeText(const std::string& text) = 0;
  virtual Result<void> writePicture(const ClipPicture& pic) = 0;
  // Offered as a copy (not a move) of the files.
  virtual Result<void> writeFiles(const std::vector<std::string>& paths) = 0;
};

// Every platform service of the host: the one place where a back end (or a
// test's fakes) is chosen.
struct HostPlatform {
  std::unique_ptr<SessionOps> session;
  std::unique_ptr<InstanceLock> instance;
  std::unique_ptr<SystemOps> system;
  std::unique_ptr<DeviceFactory> devices;  // null: no capture, input or volumes
  std::unique_ptr<TrayUi> tray;            // null: no tray icon or panel
  std::unique_ptr<Clipboard> clipboard;    // null: nothing to share
};

// Defined by the platform back end.
HostPlatform createHostPlatform();

}  // namespace omb::host

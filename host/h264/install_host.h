#pragma once
// What fetching and installing the encoder program asks of the host. The
// agent implements it; the installer runs on a task of its own, outside any
// stream generation.
#include <string>

namespace omb::h264 {

class InstallHost {
 public:
  virtual ~InstallHost() = default;
  // The host's data folder (the program goes under its "bin").
  virtual std::string appDataDir() = 0;
  // The signaling server's URL, whose host serves "/dl/ffmpeg.zip".
  virtual std::string serverURL() = 0;
  // A viewer session is running.
  virtual bool sessionActive() = 0;
  // Once installed: switch to "h264", ask for a whole frame, new generation.
  virtual void setMode(const std::string& mode) = 0;
  virtual void requestFullFrame() = 0;
  virtual void startStream() = 0;
  // A control message, already encoded.
  virtual void sendJSON(const std::string& json) = 0;
  // Sleeps up to ms; false when the host is shutting down.
  virtual bool sleep(int ms) = 0;
};

}  // namespace omb::h264

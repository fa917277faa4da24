#pragma once
// What the window logic (`App`) needs from its surroundings, each behind a
// small interface: the window itself, the current connection and the
// decoded picture. Qt, the real session and the canvas implement them;
// tests use fakes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace omb::viewer {

// The window the App draws into. Window thread only, except where noted.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  // Any thread. Requests coalesce into one paint.
  virtual void requestRepaint() = 0;
  // Any thread. Runs `fn` later on the window thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual int clientWidth() const = 0;
  virtual int clientHeight() const = 0;
  virtual void setFullscreen(bool on) = 0;
  virtual void setMouseCapture(bool on) = 0;
  // Unicode text of the clipboard, empty when there is none.
  virtual std::string clipboardText() = 0;
  // The clipboard's whole text for sharing with the host, and replacing it.
  virtual std::string clipboardFull() { return clipboardText(); }
  virtual void setClipboardText(const std::string& text) { (void)text; }
  // The clipboard's picture encoded as PNG; none when it holds none.
  virtual std::optional<Bytes> clipboardImagePng() { return std::nullopt; }
  // Puts a PNG picture on the clipboard; clipboardImagePng then answers
  // these very bytes.
  virtual void setClipboardImagePng(const Bytes& png) { (void)png; }
  // Whether the window has the keyboard focus.
  virtual bool hasFocus() const { return true; }
  // A local file chosen by the user, empty when cancelled.
  virtual std::string chooseFile(const std::string& title) = 0;
  // A modal message box with the warning icon.
  virtual void warningBox(const std::string& title, const std::string& text) { (void)title, (void)text; }
  // A modal one-line question; none when cancelled.
  virtual std::optional<std::string> askText(const std::string& title, const std::string& label) {
    (void)title, (void)label;
    return std::nullopt;
  }
  virtual void destroy() = 0;
};

// The current connection as the window sees it. All members are safe from
// any thread.
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  // One control message; dropped when no path is open.
  virtual void sendRaw(const std::string& json) = 0;
  // Ends the session; a second call does nothing.
  virtual void close() = 0;
  // Host screen size, 0 until the host reports it.
  virtual int screenW() const = 0;
  virtual int screenH() const = 0;
  // Bytes received in binary messages so far.
  virtual std::uint64_t bytesReceived() const = 0;
  // The media path for file traffic; false when nothing carried it.
  // sendMediaBinary waits while the media channel is full.
  virtual bool sendMediaText(const std::string& json) { (void)json; return false; }
  virtual bool sendMediaBinary(ByteView msg) { (void)msg; return false; }
};

// The host's sound on this computer's output. Any thread.
class SoundPort {
 public:
  virtual ~SoundPort() = default;
  // Opens the output; the error text (shown to the user) when it cannot.
  virtual std::string start() = 0;
  virtual void stop() = 0;
  // One sound message from the host; ignored while stopped.
  virtual void push(ByteView msg) = 0;
  // False once a started output died (sound server gone, device removed);
  // true while stopped.
  virtual bool healthy() = 0;
};

// The decoded picture (BGRA, top row first, 4 × width bytes a row).
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  // Calls `fn` under the picture's lock; not at all when there is none.
  virtual void withPicture(const std::function<void(const std::uint8_t* bgra, int w, int h)>& fn) const = 0;
  // Current size, 0 × 0 without a picture.
  virtual void size(int& w, int& h) const = 0;
};

}  // namespace omb::viewer

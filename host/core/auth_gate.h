#pragma once
// The verification gate. While the host has a code, a controller that has
// not been answered "auth.ok" in its session may watch but not act on the
// host: its input, file, clipboard and other host-changing messages are
// dropped, and it is told once with {"t":"auth.need"}.
#include <string_view>

namespace omb::host {

enum class Gate { open, gated };

// What a message type needs. One table for every type: the picture,
// signaling, verification and server messages are open; anything else,
// including types nobody knows yet, is gated.
Gate gateOf(std::string_view type);

// The per-session state. Not thread-safe: the agent keeps it under the lock
// that guards its code.
class AuthGate {
 public:
  enum class Verdict { pass, drop, dropAndAsk };

  // A message of gate `g` while the code is set (`codeSet`) or not.
  Verdict admit(Gate g, bool codeSet);
  // "auth.ok" was sent to this session's controller.
  void opened() { verified_ = true; }
  // A new session, or the session ended: back to unverified and unasked.
  void reset() { verified_ = asked_ = false; }
  // The code changed to another value: closed again, with one more ask.
  void codeChanged() { reset(); }
  bool verified() const { return verified_; }

 private:
  bool verified_ = false;
  bool asked_ = false;
};

}  // namespace omb::host

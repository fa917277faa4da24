#pragma once
// A peer link that carries only file traffic, for the file module's tests and
// benches: the media, probe and signaling parts of PeerLinks do nothing.
#include <cstdint>
#include <string>

#include "host/core/seams.h"

namespace omb::files::test {

struct FileOnlyLinks : host::PeerLinks {
  void onSignal(const Json&) override {}
  void sessionGranted(std::optional<TurnServer>) override {}
  void closeAll() override {}
  void noteRTT(std::int64_t) override {}
  bool sendText(const std::string&) override { return false; }
  bool sendFileText(const std::string&) override { return false; }
  host::LinkSend sendMedia(ByteView, bool, std::uint64_t) override { return host::LinkSend::noLink; }
  bool sendProbe(ByteView) override { return false; }
  std::uint64_t buffered() override { return state().buffered; }
  std::uint64_t mediaBudget() override { return 0; }
  // Left to the test: state(), sendFileBinary().
};

}  // namespace omb::files::test

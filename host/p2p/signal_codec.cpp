/*
 * Converts candidate records between JSON and rtc::IceCandidate, and adds or counts candidate
 * lines in SDP text. The functions keep no state and do not call one another. A JSON field of the
 * wrong type is left unset and raises no error.
 */
#include "host/p2p/signal_codec.h"

#include <cmath>

namespace omb::host {

std::string appendCandidates(const std::string& sdp, const std::vector<std::string>& candidates) {
  if (candidates.empty()) return sdp;
  std::string lines;
  // Only "a=" is put in front, so each entry has to start with "candidate:" itself.
  for (const auto& c : candidates) lines += "a=" + c + "\r\n";
  constexpr std::string_view kEnd = "a=end-of-candidates";
  if (auto pos = sdp.find(kEnd); pos != std::string::npos) {
    std::string out = sdp;
    out.insert(pos, lines);
    return out;
  }
  std::string out = sdp;
  // Without a closing CRLF the first candidate would be glued to the last SDP line.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out + lines;
}

rtc::IceCandidate iceFromMap(const Json& obj) {
  rtc::IceCandidate c;
  if (!obj.is_object()) return c;
  if (auto it = obj.find("candidate"); it != obj.end() && it->is_string())
    c.candidate = it->get<std::string>();
  if (auto it = obj.find("sdpMid"); it != obj.end() && it->is_string())
    c.sdpMid = it->get<std::string>();
  if (auto it = obj.find("usernameFragment"); it != obj.end() && it->is_string())
    c.usernameFragment = it->get<std::string>();
  if (auto it = obj.find("sdpMLineIndex"); it != obj.end() && it->is_number()) {
    // Integer first (saturating, as numInt does), then 16 bits.
    std::int64_t v = truncNumber(it->get<double>());
    // Keeps the low 16 bits: 65537 becomes 1 and -1 becomes 65535.
    c.sdpMLineIndex = std::uint16_t(std::uint64_t(v));
  }
  return c;
}

Json iceToJSON(const rtc::IceCandidate& c) {
  Json j = Json::object();
  j["candidate"] = c.candidate;
  j["sdpMid"] = c.sdpMid ? Json(*c.sdpMid) : Json(nullptr);
  j["sdpMLineIndex"] = c.sdpMLineIndex ? Json(*c.sdpMLineIndex) : Json(nullptr);
  j["usernameFragment"] = c.usernameFragment ? Json(*c.usernameFragment) : Json(nullptr);
  return j;
}

int countCandidateLines(std::string_view sdp) {
  int n = 0;
  for (std::size_t pos = sdp.find("a=candidate:"); pos != std::string_view::npos;
       pos = sdp.find("a=candidate:", pos + 1))
    ++n;
  return n;
}

}  // namespace omb::host

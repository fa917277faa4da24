#pragma once
// Candidate records and SDP text as they travel in "p2p.*" messages.
#include <string>
#include <string_view>
#include <vector>

#include "common/message.h"
#include "common/rtc/types.h"

namespace omb::host {

// The answer with our candidate lines written in: before the first
// "a=end-of-candidates" when there is one, else at the end.
std::string appendCandidates(const std::string& sdp, const std::vector<std::string>& candidates);

// "candidate" when a string (else empty); "sdpMid" and "usernameFragment"
// when strings (else null); "sdpMLineIndex" when a number, truncated to an
// integer and then to 16 bits (else null).
rtc::IceCandidate iceFromMap(const Json& obj);

// The record with its four keys; nulls where a field is absent.
Json iceToJSON(const rtc::IceCandidate& c);

// Occurrences of "a=candidate:".
int countCandidateLines(std::string_view sdp);

}  // namespace omb::host

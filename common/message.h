#pragma once
// Text messages: one JSON object per message, its type under "t".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace omb {

using Json = nlohmann::json;  // std::map underneath: keys come out sorted

// How deep arrays and objects may nest in a message. No message of the
// protocol goes past a handful of levels; a deeper one is refused before it is
// parsed, since copying, printing and freeing such a value recurse.
inline constexpr int kMaxJsonDepth = 64;

// Small control messages carry a code, a time stamp or a position: a few
// hundred bytes. Larger texts of these types are refused before a full
// parse; other types are bounded only by the connection's frame limit.
inline constexpr std::size_t kMaxControlText = 4096;

// The largest text a message of type `type` may be.
std::size_t maxTextBytes(std::string_view type);

// The object in `text`, or nothing when it is not valid JSON, not an object,
// nested deeper than kMaxJsonDepth, or larger than its type allows. Every
// text message from the network goes through here.
std::optional<Json> parseObject(std::string_view text);

// What a reader needs to route a text without building the document: is it
// a JSON object, and its top-level "t" when that is a string (the last one,
// as the full parse keeps it).
struct TextKind {
  bool object = false;
  std::optional<std::string> type;
};
TextKind classifyText(std::string_view text);

// Whether arrays and objects in `text` nest at most `limit` deep (strings
// and escapes are skipped; the text need not be valid JSON).
bool nestingWithin(std::string_view text, int limit);

// Compact encoding with keys in sorted order; nothing when the value holds
// text that is not valid UTF-8.
std::optional<std::string> encodeJSON(const Json& value);

// The "t" of an object; empty when missing or not a string.
std::string msgType(const Json& obj);

// Numbers are read as doubles and truncated toward zero; missing, non-numeric,
// NaN and infinite values give `def`, out-of-range values are clamped.
std::int64_t numInt(const Json& obj, std::string_view key, std::int64_t def = 0);
double numDouble(const Json& obj, std::string_view key, double def = 0);
std::string strField(const Json& obj, std::string_view key, std::string_view def = "");
bool boolField(const Json& obj, std::string_view key, bool def = false);

// Truncates one JSON number the same way numInt does.
std::int64_t truncNumber(double v, std::int64_t def = 0);

}  // namespace omb

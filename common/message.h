#pragma once
// Text messages: one JSON object per message, its type under "t".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace omb {

using Json = nlohmann::json;  // std::map underneath: keys come out sorted

// The object in `text`, or nothing when it is not valid JSON or not an object.
std::optional<Json> parseObject(std::string_view text);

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

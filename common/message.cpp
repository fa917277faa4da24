#include "common/message.h"

#include <cmath>
#include <limits>

namespace omb {

bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return true;
}

std::optional<Json> parseObject(std::string_view text) {
  if (!nestingWithin(text, kMaxJsonDepth)) return std::nullopt;
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;
  return v;
}

std::optional<std::string> encodeJSON(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

static const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string msgType(const Json& obj) { return strField(obj, "t"); }

std::int64_t truncNumber(double v, std::int64_t def) {
  if (std::isnan(v)) return def;
  constexpr double lo = double(std::numeric_limits<std::int64_t>::min());
  constexpr double hi = 9223372036854774784.0;  // largest double below 2^63
  if (v <= lo) return std::numeric_limits<std::int64_t>::min();
  if (v >= hi) return std::numeric_limits<std::int64_t>::max();
  return std::int64_t(std::trunc(v));
}

std::int64_t numInt(const Json& obj, std::string_view key, std::int64_t def) {
  const Json* f = field(obj, key);
  if (!f || !f->is_number()) return def;
  if (f->is_number_integer() && !f->is_number_unsigned()) return f->get<std::int64_t>();
  double v = f->get<double>();
  if (std::isinf(v)) return def;
  return truncNumber(v, def);
}

double numDouble(const Json& obj, std::string_view key, double def) {
  const Json* f = field(obj, key);
  if (!f || !f->is_number()) return def;
  return f->get<double>();
}

std::string strField(const Json& obj, std::string_view key, std::string_view def) {
  const Json* f = field(obj, key);
  if (!f || !f->is_string()) return std::string(def);
  return f->get<std::string>();
}

bool boolField(const Json& obj, std::string_view key, bool def) {
  const Json* f = field(obj, key);
  if (!f || !f->is_boolean()) return def;
  return f->get<bool>();
}

}  // namespace omb

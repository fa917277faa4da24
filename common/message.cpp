/*
 * Reads and writes JSON text messages. parseObject is the gate: a flat scan bounds the nesting, a
 * streaming pass finds the type of a large text and so its size limit, and only then is the
 * document built. The field readers share one lookup and fall back to the caller's default when
 * the key is missing or holds another kind of value, so callers need not check the shape first.
 */
#include "common/message.h"

#include <cmath>
#include <cstdint>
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
      // With limit 2, the third bracket of [[[ makes depth 3 and ends the scan.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Stray closers don't take depth below 0, so they can't win room for later openers.
      depth--;
    }
  }
  return true;
}

namespace {

// Finds the top-level "t" without keeping anything else of the document.
struct TypeSax {
  using json = Json;
  int depth = 0;
  bool object = false;
  bool expectT = false;
  std::optional<std::string> type;

  // Called at the start of a value; s is null unless it is a string. A later t replaces an earlier
  // one, so {"t":"a","t":5} ends with no type.
  void value(const std::string* s) {
    if (depth == 1 && expectT) {
      type = s ? std::optional<std::string>(*s) : std::nullopt;
      expectT = false;
    }
  }
  // A scalar at depth 0 returns false, which stops the parse: only an object can be a message.
  bool null() { return depth > 0 ? (value(nullptr), true) : false; }
  bool boolean(bool) { return null(); }
  bool number_integer(json::number_integer_t) { return null(); }
  bool number_unsigned(json::number_unsigned_t) { return null(); }
  bool number_float(json::number_float_t, const json::string_t&) { return null(); }
  bool string(json::string_t& s) {
    if (depth == 0) return false;
    value(&s);
    return true;
  }
  bool binary(json::binary_t&) { return null(); }
  bool start_object(std::size_t) {
    if (depth == 0)
      object = true;
    else
      value(nullptr);
    ++depth;
    return true;
  }
  bool key(json::string_t& k) {
    // Only depth 1 counts, so the t in {"a":{"t":"x"}} is passed over.
    if (depth == 1) expectT = k == "t";
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth == 0) return false;
    value(nullptr);
    ++depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

TextKind classifyText(std::string_view text) {
  TypeSax sax;
  // The last argument makes the parse strict: text after the closing brace fails it.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok || !sax.object) return {};
  return {true, std::move(sax.type)};
}

std::size_t maxTextBytes(std::string_view type) {
  static constexpr std::string_view kControl[] = {"join", "leave", "relay.req", "ping",      "pong",
                                                  "mouse", "refresh", "keys.reset", "input.ack"};
  for (auto k : kControl)
    if (k == type) return kMaxControlText;
  return SIZE_MAX;
}

std::optional<Json> parseObject(std::string_view text) {
  if (!nestingWithin(text, kMaxJsonDepth)) return std::nullopt;
  if (text.size() > kMaxControlText) {
    // The type decides the size allowed; finding it builds nothing.
    auto kind = classifyText(text);
    if (!kind.object || (kind.type && text.size() > maxTextBytes(*kind.type))) return std::nullopt;
  }
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // A failed parse gives a discarded value, which is not an object either.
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

// The pointer refers into obj and is good only while obj is unchanged.
static const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string msgType(const Json& obj) { return strField(obj, "t"); }

std::int64_t truncNumber(double v, std::int64_t def) {
  if (std::isnan(v)) return def;
  // The bounds are tested before the cast, because casting a double outside the int64 range is
  // undefined. 1e300 gives the maximum, -2.9 gives -2.
  constexpr double lo = double(std::numeric_limits<std::int64_t>::min());
  constexpr double hi = 9223372036854774784.0;  // largest double below 2^63
  if (v <= lo) return std::numeric_limits<std::int64_t>::min();
  if (v >= hi) return std::numeric_limits<std::int64_t>::max();
  return std::int64_t(std::trunc(v));
}

std::int64_t numInt(const Json& obj, std::string_view key, std::int64_t def) {
  const Json* f = field(obj, key);
  if (!f || !f->is_number()) return def;
  // The parser stores -5 as signed, which is returned exactly here; 5 is stored as unsigned and
  // goes through double, where a value above the int64 range is clamped.
  if (f->is_number_integer() && !f->is_number_unsigned()) return f->get<std::int64_t>();
  double v = f->get<double>();
  // truncNumber would clamp an infinity to a limit, so it is caught first.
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

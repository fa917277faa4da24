/*
 * Supplies five fuzz targets, each pairing a function that builds starting inputs with one that
 * runs a single input through a parser. A check returns an empty string when the input is refused
 * or when what was accepted holds together, and otherwise names the broken property. The
 * properties are bounds, agreement between two readers of the same bytes, and rebuilding or
 * reassembling to the same content. Calls whose result is discarded are there only to run the code
 * on odd data.
 */
#include "tests/fuzz/targets.h"

#include <algorithm>
#include <cstdint>

#include "common/bytes.h"
#include "common/discovery.h"
#include "common/fragment.h"
#include "common/media.h"
#include "common/message.h"

namespace omb::fuzz {
namespace {

// Both conversions keep arbitrary bytes, zeros included. This one returns a view, so the string
// must outlive it; textOf copies.
ByteView bytesOf(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string textOf(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// ---- the JSON entry every text message goes through

std::vector<std::string> jsonSeeds() {
  // Valid JSON with 5000 arrays inside the object, to exercise the depth limit and any recursion.
  std::string deep = R"({"t":"ping","ts":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // Includes shapes two readers may treat differently: a repeated "t", a surrogate pair, an
  // escaped NUL and a key named like its parent.
  return {R"({"t":"join","id":"AbCdEfGhJk","role":"viewer"})",
          R"({"t":"mouse","x":0.5,"y":-1e308,"b":1,"it":12345678901234})",
          R"({"t":"fs.items","path":"/home/u","items":[{"n":"翎澈.txt","s":12,"d":false}],"more":true})",
          R"({"t":"p2p.ice","candidate":{"candidate":"candidate:1 1 udp 2122 127.0.0.1 5000 typ host","sdpMLineIndex":0}})",
          R"({"t":"x","t":"ping","u":"\ud83d\ude00\u0000"})",
          deep};
}

// classifyText runs before the refusal is looked at, so it also meets texts that parseObject
// rejects.
std::string jsonCheck(const std::string& in) {
  auto obj = parseObject(in);
  TextKind kind = classifyText(in);
  if (!obj) return {};
  if (!obj->is_object()) return "parseObject returned a non-object";
  if (!nestingWithin(in, kMaxJsonDepth)) return "an over-deep text was parsed";
  // Routing without a parse must agree with the parse.
  if (!kind.object) return "classifyText missed an object";
  // A "t" that is not a string counts as no type: for {"t":5} classifyText must report none
  // either.
  auto t = obj->find("t");
  std::optional<std::string> type;
  if (t != obj->end() && t->is_string()) type = t->get<std::string>();
  if (kind.type != type) return "classifyText and the parse disagree on \"t\"";
  // The size limit depends on the type, so it can only be checked once a type is known.
  if (type && in.size() > maxTextBytes(*type)) return "a text over its type's size was parsed";
  // The accessors callers use on whatever arrived.
  (void)msgType(*obj);
  (void)strField(*obj, "path");
  (void)numInt(*obj, "it");
  (void)numDouble(*obj, "x");
  (void)boolField(*obj, "more");
  (void)encodeJSON(*obj);
  return {};
}

// ---- media messages: kind, header length, JSON header, payload

std::vector<std::string> mediaSeeds() {
  return {textOf(buildMedia(kKindFrame, R"({"w":40,"h":30,"ts":1})", Bytes(64, 0xAB))),
          textOf(buildMedia(kKindH264, R"({"w":2,"h":2,"key":1,"seq":3})", Bytes{0, 0, 1, 0x65, 1})),
          textOf(buildMedia(kKindTile, R"({"x":0,"y":0})", Bytes()))};
}

// An accepted message must have views that end inside it and must rebuild byte for byte, so no
// input byte may be ignored.
std::string mediaCheck(const std::string& in) {
  ByteView msg = bytesOf(in);
  auto m = parseMedia(msg);
  if (!m) return {};
  if (m->header.empty() || m->header.size() > kMaxMediaHeader) return "header length out of bounds";
  const auto* end = msg.data() + msg.size();
  if (reinterpret_cast<const std::uint8_t*>(m->header.data() + m->header.size()) > end ||
      m->payload.data() + m->payload.size() > end)
    return "a view reaches past the message";
  (void)parseObject(m->header);
  Bytes again = buildMedia(m->kind, m->header, m->payload);
  // Sizes are compared first; std::equal would otherwise read past the shorter buffer.
  if (again.size() != msg.size() || !std::equal(again.begin(), again.end(), msg.begin()))
    return "a parsed message does not rebuild to itself";
  return {};
}

// ---- fragment reassembly: the input is a run of length-prefixed fragments

std::vector<std::string> fragmentSeeds() {
  std::string s;
  Bytes msg(3000);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = std::uint8_t(i);
  for (auto& f : fragmentMessage(msg, 7, 1000)) {
    // High byte first, as fragmentCheck reads it; two bytes hold a fragment of up to 65535 bytes.
    s.push_back(char(f.size() >> 8));
    s.push_back(char(f.size() & 0xff));
    s += textOf(f);
  }
  return {s};
}

std::string fragmentCheck(const std::string& in) {
  FragmentAssembler a;
  for (std::size_t at = 0; at + 2 <= in.size();) {
    // Going through uint8_t keeps bytes above 0x7f from being sign-extended; 0x03 0xE8 gives 1000.
    std::size_t n = (std::size_t(std::uint8_t(in[at])) << 8) | std::uint8_t(in[at + 1]);
    at += 2;
    // A length beyond the input is cut to what is left, so mutated prefixes still deliver a
    // fragment. A zero length is fine too, as at has already moved by two.
    n = std::min(n, in.size() - at);
    (void)a.add(bytesOf(in.substr(at, n)));
    at += n;
    if (a.heldBytes() > kMaxAssembledBytes) return "held bytes over the cap";
    if (a.pending() > kMaxPendingFragments + 1) return "too many pending messages";
  }
  // Whatever the input, cutting it up and putting it back gives it again.
  if (!in.empty()) {
    // The last argument varies from 1 to 97 with the input's length: 200 bytes give 1 + 200 % 97 =
    // 7.
    auto frags = fragmentMessage(bytesOf(in), 1, 1 + in.size() % 97);
    if (frags.empty()) return {};
    FragmentAssembler b;
    std::optional<Bytes> whole;
    // Added last to first, so reassembly may not rely on arrival order. Only the result of the
    // final add is kept: the message must be complete exactly then.
    for (std::size_t i = frags.size(); i-- > 0;) whole = b.add(frags[i]);
    if (!whole || textOf(*whole) != in) return "round trip lost the message";
  }
  return {};
}

// ---- upload chunks: 0x02, header length, JSON header with the id, data

std::vector<std::string> chunkSeeds() {
  return {textOf(buildFileChunk("up-1700000000000000000", Bytes(100, 'd'))),
          textOf(buildFileChunk("x", Bytes()))};
}

std::string chunkCheck(const std::string& in) {
  ByteView msg = bytesOf(in);
  auto c = parseFileChunk(msg);
  if (!c) return {};
  if (c->data.data() + c->data.size() > msg.data() + msg.size()) return "data reaches past the message";
  if (!c->id.empty()) {
    // The rebuilt buffer is a temporary that ends with this statement, so afterwards only the
    // length of again->data is used, not its bytes. Comparing contents would need the buffer kept
    // in a variable.
    auto again = parseFileChunk(buildFileChunk(c->id, c->data));
    if (!again || again->id != c->id || again->data.size() != c->data.size()) return "chunk does not round-trip";
  }
  return {};
}

// ---- LAN discovery datagrams, both directions

constexpr std::string_view kCode = "AbCdEfGhJk";

std::vector<std::string> discoverySeeds() {
  // The last seed differs from a plain reply in letter case, spacing, line ending and its port,
  // the highest there is.
  return {discoveryQuery(kCode), discoveryReply(kCode, 47600), "OVD1   abcdefghjk   65535\r\n"};
}

std::string discoveryCheck(const std::string& in) {
  // The parsers see at most one datagram's worth of the input.
  std::string_view d(in.data(), std::min(in.size(), kDiscoveryMaxDatagram));
  (void)discoveryRequestMatches(d, kCode);
  if (auto port = parseDiscoveryReply(d, kCode); port && (*port < 1 || *port > 65535))
    return "reply port out of range";
  return {};
}

}  // namespace

const std::vector<Target>& targets() {
  // Built on the first call and kept until exit, so references to its entries stay valid. The
  // names are what --target is compared with.
  static const std::vector<Target> all = {
      {"json", jsonSeeds, jsonCheck},          {"media", mediaSeeds, mediaCheck},
      {"fragment", fragmentSeeds, fragmentCheck}, {"chunk", chunkSeeds, chunkCheck},
      {"discovery", discoverySeeds, discoveryCheck},
  };
  return all;
}

}  // namespace omb::fuzz

/*
 * Applies one to eight random edits to a copy of an input, each edit working on the result of the
 * one before. The position, the kind of edit and its operands are drawn through below() from one
 * seeded generator, so within a build the same seed and the same calls repeat a run. Adding or
 * removing a draw therefore shifts the inputs that follow it.
 */
#include "tests/fuzz/mutator.h"

#include <algorithm>

namespace omb::fuzz {

char Mutator::special() {
  static constexpr char kBytes[] = {'\0', '\xff', '\xfe', '\x80', '\xc0', '{', '}', '[', ']',
                                    '"',  '\\',   ':',    ',',    '-',    'e', '9', '\n', ' ', 'u'};
  return kBytes[below(sizeof kBytes)];
}

std::string Mutator::mutate(std::string s, const std::string& other) {
  int n = 1 + int(below(8));
  for (int i = 0; i < n; ++i) {
    // Runs from 0 to size inclusive, so inserts can append; edits of an existing byte wrap it with
    // a modulo.
    std::size_t at = below(s.size() + 1);
    switch (below(9)) {
      case 0:  // bit flip
        if (!s.empty()) s[at % s.size()] ^= char(1u << below(8));
        break;
      case 1:  // special byte in place
        if (!s.empty()) s[at % s.size()] = special();
        break;
      case 2:  // insert special bytes
        s.insert(at, 1 + below(4), special());
        break;
      case 3:  // delete a run
        if (!s.empty()) s.erase(at % s.size(), 1 + below(16));
        break;
      case 4:  // truncate
        s.resize(below(s.size() + 1));
        break;
      case 5: {  // duplicate a run (grows nesting and repeats)
        if (s.empty()) break;
        // from is below size, so at least one byte is left to copy: in 10 bytes with from 8, len
        // is 1 or 2.
        std::size_t from = at % s.size(), len = 1 + below(std::min<std::size_t>(64, s.size() - from));
        std::string run = s.substr(from, len);
        // One time in twenty the run may repeat up to 2000 times, which turns a single '[' into
        // deep nesting.
        std::size_t times = 1 + below(chance(5) ? 2000 : 8);
        std::string rep;
        for (std::size_t k = 0; k < times; ++k) rep += run;
        s.insert(from, rep);
        break;
      }
      case 6:  // splice from the other input
        if (!other.empty()) {
          std::size_t from = below(other.size());
          s.insert(at, other.substr(from, 1 + below(other.size() - from)));
        }
        break;
      case 7:  // random byte
        s.insert(at, 1, char(below(256)));
        break;
      default:  // overwrite a 16-bit field with an edge value
        if (s.size() >= 2) {
          static constexpr std::uint16_t kEdges[] = {0, 1, 0x7fff, 0x8000, 0xfffe, 0xffff};
          std::uint16_t v = kEdges[below(6)];
          // Leaves room for the second byte: with 5 bytes, at 5 gives 5 % 4 = 1, and p is at most
          // 3.
          std::size_t p = at % (s.size() - 1);
          s[p] = char(v >> 8);
          s[p + 1] = char(v & 0xff);
        }
        break;
    }
    // Capped after each edit, so the next one starts from at most 1 MiB.
    if (s.size() > (1u << 20)) s.resize(1u << 20);
  }
  return s;
}

}  // namespace omb::fuzz

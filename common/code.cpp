/*
 * Checks the length first, so a wrong-sized code is refused without a scan.
 */
#include "common/code.h"

namespace omb {

bool validCode(std::string_view code) {
  if (code.size() != kCodeLength) return false;
  for (char c : code)
    if (kCodeAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace omb

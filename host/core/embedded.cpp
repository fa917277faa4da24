#include "host/core/embedded.h"

#include <fmt/format.h>

namespace omb::host {

struct EmbeddedSignal {};

EmbeddedStart startEmbeddedSignal(int firstPort, int lastPort) {
  // The pairing service library is not linked into this build yet.
  EmbeddedStart r;
  r.error = fmt::format("内置信令服务未编入（TCP {}~{} 未监听）", firstPort, lastPort);
  return r;
}

}  // namespace omb::host

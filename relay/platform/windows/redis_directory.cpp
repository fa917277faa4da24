#include "relay/redis_directory.h"

namespace omb::relay {

// Debian has no Windows build of hiredis: a Windows relay serves alone.
Result<std::shared_ptr<Directory>> openRedisDirectory(const std::string&, DirectorySettings) {
  return Error{"此版本不支持 Redis 共享目录（构建时没有 hiredis）"};
}

}  // namespace omb::relay

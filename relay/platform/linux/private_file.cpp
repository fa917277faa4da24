/*
 * Creates the file and writes it in one call, reporting a path that could not be created apart
 * from one created but not completed.
 */
#include "relay/platform/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace omb::relay {

PrivateFileStatus writeNewPrivateFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return PrivateFileStatus::notCreated;
  bool ok = ::write(fd.get(), data.data(), data.size()) == ssize_t(data.size());
  // The close comes first in the expression so that it runs even after a failed write.
  ok = fd.close() && ok;
  return ok ? PrivateFileStatus::written : PrivateFileStatus::failed;
}

}  // namespace omb::relay

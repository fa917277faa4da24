/*
 * Opens a file read-only and takes its size once, at open, so size() keeps that value afterwards.
 */
#include "relay/platform/release_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace omb::relay {

namespace {

class PosixReleaseFile final : public ReleaseFile {
 public:
  PosixReleaseFile(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  long long readAt(char* buf, std::size_t n, std::uint64_t offset) override {
    // pread takes the offset as an argument and leaves the descriptor's own position alone, so
    // overlapping downloads can share one object.
    return ::pread(fd_.get(), buf, n, off_t(offset));
  }

 private:
  UniqueFd fd_;
  std::uint64_t size_;
};

}  // namespace

std::unique_ptr<ReleaseFile> ReleaseFile::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  // When fstat fails, the descriptor is closed by its owner on return.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return nullptr;
  return std::make_unique<PosixReleaseFile>(std::move(fd), std::uint64_t(st.st_size));
}

}  // namespace omb::relay

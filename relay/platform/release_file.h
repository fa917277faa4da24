#pragma once
// A published release file, open for reads at any offset (ranges of one
// download, several downloads at once). Closed when destroyed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace omb::relay {

class ReleaseFile {
 public:
  // Null when the file cannot be opened.
  static std::unique_ptr<ReleaseFile> open(const std::string& path);
  virtual ~ReleaseFile() = default;

  virtual std::uint64_t size() const = 0;
  // Bytes read into `buf`; 0 at the end of the file, negative on an error.
  virtual long long readAt(char* buf, std::size_t n, std::uint64_t offset) = 0;
};

}  // namespace omb::relay

/*
 * Opens a file through the wide API, takes its size once and serves positioned reads from the one
 * handle, which the object owns and closes.
 */
#include "relay/platform/release_file.h"

#include <windows.h>

#include <filesystem>

namespace omb::relay {

namespace {

class WinReleaseFile final : public ReleaseFile {
 public:
  WinReleaseFile(HANDLE h, std::uint64_t size) : h_(h), size_(size) {}
  ~WinReleaseFile() override { CloseHandle(h_); }
  WinReleaseFile(const WinReleaseFile&) = delete;
  WinReleaseFile& operator=(const WinReleaseFile&) = delete;

  std::uint64_t size() const override { return size_; }
  long long readAt(char* buf, std::size_t n, std::uint64_t offset) override {
    // The 64-bit offset travels in two halves: 5 GiB (0x140000000) gives Offset 0x40000000 and
    // OffsetHigh 1.
    OVERLAPPED at{};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    // ReadFile counts in 32 bits, so a request is capped at 1 GiB; a larger one comes back short
    // and the caller reads on from there.
    if (ReadFile(h_, buf, DWORD(std::min<std::size_t>(n, 1u << 30)), &got, &at)) return got;
    // A positioned read that starts at the end fails with this code, which becomes the 0 that
    // readAt promises.
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }

 private:
  HANDLE h_;
  std::uint64_t size_;
};

}  // namespace

std::unique_ptr<ReleaseFile> ReleaseFile::open(const std::string& path) {
  // Paths are UTF-8 inside the program; the wide API takes them whatever
  // the system's code page.
  std::wstring wide = std::filesystem::u8path(path).wstring();
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    // No object owns the handle yet, so it is closed by hand.
    CloseHandle(h);
    return nullptr;
  }
  return std::make_unique<WinReleaseFile>(h, std::uint64_t(size.QuadPart));
}

}  // namespace omb::relay

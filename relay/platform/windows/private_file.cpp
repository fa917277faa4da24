#include "relay/platform/private_file.h"

#include <windows.h>

#include <filesystem>

namespace omb::relay {

// The file takes the permissions of its folder; a user's own folders are
// closed to other users.
PrivateFileStatus writeNewPrivateFile(const std::string& path, std::string_view data) {
  std::wstring wide = std::filesystem::u8path(path).wstring();
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PrivateFileStatus::notCreated;
  DWORD wrote = 0;
  bool ok = WriteFile(h, data.data(), DWORD(data.size()), &wrote, nullptr) && wrote == data.size();
  ok = CloseHandle(h) && ok;
  return ok ? PrivateFileStatus::written : PrivateFileStatus::failed;
}

}  // namespace omb::relay

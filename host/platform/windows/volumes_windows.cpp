// The drives A: to Z: whose root exists and is a folder, named by letter and
// colon; a drive without a medium (an empty card reader) is left out.
#include <windows.h>

#include "host/files/volumes.h"

namespace omb::files {
namespace {

class DriveLetters final : public VolumeLister {
 public:
  std::vector<std::string> roots() override {
    // No "insert a disk" dialog for an empty removable drive.
    UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS);
    std::vector<std::string> out;
    DWORD present = ::GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
      if (!(present & (1u << i))) continue;
      std::string drive = {char('A' + i), ':'};
      DWORD attrs = ::GetFileAttributesA((drive + '\\').c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(drive);
    }
    ::SetErrorMode(oldMode);
    return out;
  }
};

}  // namespace

std::unique_ptr<VolumeLister> createVolumeLister() { return std::make_unique<DriveLetters>(); }

}  // namespace omb::files

#pragma once
// The roots offered when the controller asks for the top of the host's file
// tree: drive letters on Windows; "/", the user's home and mounted volumes on
// Linux. Each root is a full path shown as a folder item.
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace omb::files {

class VolumeLister {
 public:
  virtual ~VolumeLister() = default;
  // Called from listing tasks, any thread; cheap enough to call per request.
  virtual std::vector<std::string> roots() = 0;
};

// A fixed list: hosts without a platform lister, and tests.
class FixedVolumes final : public VolumeLister {
 public:
  explicit FixedVolumes(std::vector<std::string> roots = {"/"}) : roots_(std::move(roots)) {}
  std::vector<std::string> roots() override { return roots_; }

 private:
  std::vector<std::string> roots_;
};

// Defined by the platform back end (host/platform/<os>/volumes_*.cpp).
std::unique_ptr<VolumeLister> createVolumeLister();

}  // namespace omb::files

#pragma once
// Host releases published in a folder ("-updates DIR"): "/api/agent/latest"
// answers DIR/latest.json, and "/dl/<name>" serves the file DIR/<name>, for
// files inside DIR only. `publishRelease` (the release tool) puts a signed
// release there.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/message.h"
#include "common/result.h"

namespace omb::relay {

// The URL prefix of release files.
inline constexpr std::string_view kReleasePrefix = "/dl/";

class ReleaseDir {
 public:
  explicit ReleaseDir(std::string dir);

  const std::string& dir() const { return dir_; }
  // DIR/latest.json as it is now (read on each request, so a publication
  // needs no restart); {"error":…,"ok":false} when it is missing or no JSON
  // object.
  std::string latestBody() const;
  // The version latest.json names; empty when none.
  std::string latestVersion() const;
  // The regular file under DIR that a URL path below kReleasePrefix names.
  // None for anything else: "..", hidden names, links that lead out of DIR.
  std::optional<std::string> fileFor(std::string_view urlPath) const;

 private:
  std::string dir_;
};

// A "Range" header against a file of `size` bytes.
struct ByteRange {
  enum Kind { whole, part, unsatisfiable } kind = whole;
  std::uint64_t first = 0, last = 0;  // inclusive, for `part`
};
// One range "bytes=a-b", "bytes=a-" or "bytes=-n"; anything else (several
// ranges, other units, nonsense) is answered with the whole file.
ByteRange parseRange(std::string_view header, std::uint64_t size);

struct PublishRequest {
  std::string dir;         // the -updates folder
  std::string file;        // the program to publish
  std::string version;
  std::string privatePem;  // the publisher's Ed25519 key
  std::string notes{};
  std::int64_t atMs = 0;   // publication time
};
// Copies the file to DIR/v<version>/<name> and writes latest.json (size, md5,
// signature) in one step. The answer written.
Result<Json> publishRelease(const PublishRequest& req);

}  // namespace omb::relay

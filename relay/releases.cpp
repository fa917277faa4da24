/*
 * Publishes host releases into a folder and answers questions about what is there. publishRelease
 * copies the program in, hashes and signs the copy, and replaces latest.json last, so a new
 * version is announced only once its file is in place. ReleaseDir keeps only the folder's path and
 * reads the disk at each call, which is how it sees a new publication. parseRange stands apart and
 * works out which bytes of a file a request wants.
 */
#include "relay/releases.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/release_sign.h"
#include "common/text.h"

namespace omb::relay {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLatest = 65536;

std::string failure(std::string_view why) {
  return Json{{"ok", false}, {"error", why}}.dump();
}

std::optional<Json> readLatest(const std::string& dir) {
  std::ifstream in(fs::path(dir) / "latest.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // One byte over the limit, so an oversized file can be told from one that just fits: 65536 bytes
  // pass, 65537 are refused.
  text.resize(kMaxLatest + 1);
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(std::size_t(in.gcount()));
  if (text.size() > kMaxLatest) return std::nullopt;
  return parseObject(text);
}

// One name element a release file may have.
bool plainName(std::string_view s) {
  // The leading dot rules out "." and ".." as well as the dot-named temporary files of
  // publishRelease, so a half-written copy has no URL.
  if (s.empty() || s.front() == '.') return false;
  for (char c : s)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Signs, blanks, trailing text and values beyond 64 bits all give none.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

ReleaseDir::ReleaseDir(std::string dir) : dir_(std::move(dir)) {}

std::string ReleaseDir::latestBody() const {
  if (!fs::exists(fs::path(dir_) / "latest.json")) return failure("服务器未发布新版本");
  auto j = readLatest(dir_);
  if (!j) return failure("服务器的版本信息无效");
  return j->dump();
}

std::string ReleaseDir::latestVersion() const {
  auto j = readLatest(dir_);
  if (!j) return {};
  auto it = j->find("version");
  return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> ReleaseDir::fileFor(std::string_view urlPath) const {
  if (!urlPath.starts_with(kReleasePrefix)) return std::nullopt;
  std::string_view rest = urlPath.substr(kReleasePrefix.size());
  fs::path rel;
  // Checks the path piece by piece: "v1/app" gives "v1", then "app". An empty path, a doubled
  // slash or a trailing one yields an empty piece and is refused.
  while (true) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!plainName(part)) return std::nullopt;
    rel /= std::string(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::error_code ec;
  // The folder is resolved too, since it may be relative or itself a link, and the comparison
  // below needs both paths in the same form.
  fs::path root = fs::canonical(dir_, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(root / rel, ec);
  if (ec) return std::nullopt;
  // A link may point anywhere: what it leads to must still be inside.
  auto [r, p] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  // Compared by path element, so "/srv/up" does not contain "/srv/upper/x" as a string prefix
  // would suggest. Reaching real.end() means the path is the folder itself.
  if (r != root.end() || p == real.end()) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real.string();
}

ByteRange parseRange(std::string_view header, std::uint64_t size) {
  ByteRange r;
  header = trimSpace(header);
  if (!header.starts_with("bytes=")) return r;
  std::string_view range = trimSpace(header.substr(6));
  auto dash = range.find('-');
  if (dash == std::string_view::npos || range.find(',') != std::string_view::npos) return r;
  auto a = range.substr(0, dash), b = range.substr(dash + 1);
  if (a.empty()) {  // the last n bytes
    auto n = number(b);
    if (!n) return r;
    if (*n == 0 || size == 0) return {ByteRange::unsatisfiable};
    // For 10000 bytes, "-500" gives 9500 to 9999, and "-20000" is cut to the whole file, 0 to
    // 9999.
    return {ByteRange::part, size - std::min(*n, size), size - 1};
  }
  auto first = number(a);
  if (!first) return r;
  std::uint64_t last = size ? size - 1 : 0;
  if (!b.empty()) {
    auto l = number(b);
    // Checked before the end is clipped: "1500-2000" on 1000 bytes is well formed and ends as
    // unsatisfiable, while "20-10" is ignored.
    if (!l || *l < *first) return r;
    last = std::min(*l, last);
  }
  if (*first >= size) return {ByteRange::unsatisfiable};
  return {ByteRange::part, *first, last};
}

Result<Json> publishRelease(const PublishRequest& req) {
  std::string name = fs::path(req.file).filename().string();
  std::string folder = fmt::format("v{}", req.version);
  // plainName lets '/' through, so the version is checked for it separately; otherwise it could
  // add folder levels.
  if (!plainName(name) || !plainName(folder) || req.version.find('/') != std::string::npos ||
      trimSpace(req.version).empty())
    return Error{fmt::format("版本号或文件名不合法：{} {}", quoteText(req.version), quoteText(name))};
  std::error_code ec;
  fs::path dest = fs::path(req.dir) / folder;
  fs::create_directories(dest, ec);
  if (ec) return Error{fmt::format("创建 {} 失败：{}", dest.string(), ec.message())};
  fs::path target = dest / name;
  // In the same folder as the target, so the rename stays within one file system and replaces the
  // file in one step.
  fs::path tmp = dest / fmt::format(".{}.tmp", name);
  fs::copy_file(req.file, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error{fmt::format("复制 {} 失败：{}", req.file, ec.message())};
  auto md5 = md5File(tmp.string());
  // Hash and signature come from the copy, so they describe the bytes that will be served even if
  // the source changes meanwhile. A hash error is carried into `sig`, so one test covers both.
  auto sig = md5 ? signFile(tmp.string(), req.privatePem) : Result<std::string>(md5.error());
  auto size = fs::file_size(tmp, ec);
  if (!sig || ec) {
    fs::remove(tmp, ec);
    return Error{sig ? ec.message() : sig.error().message};
  }
  fs::rename(tmp, target, ec);
  if (ec) return Error{fmt::format("写入 {} 失败：{}", target.string(), ec.message())};
  Json answer{{"ok", true},
              {"version", req.version},
              {"path", fmt::format("{}{}/{}", kReleasePrefix, folder, name)},
              {"md5", *md5},
              {"size", size},
              {"sig", *sig},
              {"notes", req.notes},
              {"at", req.atMs}};
  fs::path latestTmp = fs::path(req.dir) / ".latest.json.tmp";
  {
    std::ofstream out(latestTmp, std::ios::binary | std::ios::trunc);
    out << answer.dump(2) << "\n";
    // Buffered output may fail only when flushed, for example on a full disk; the check keeps a
    // cut-off file from replacing latest.json. The block closes the stream before the rename.
    if (!out.flush()) return Error{fmt::format("写入 {} 失败", latestTmp.string())};
  }
  fs::rename(latestTmp, fs::path(req.dir) / "latest.json", ec);
  if (ec) return Error{fmt::format("写入 latest.json 失败：{}", ec.message())};
  return answer;
}

}  // namespace omb::relay

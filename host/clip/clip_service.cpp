/*
 * Keeps the host's clipboard and the remote side in step. watchTick polls for changes and
 * announces files first, then text, then a picture; onMessage carries out requests from the other
 * side. Both take the mutex, and the helpers they call rely on it being held, since they share the
 * last sequence number, text and picture fingerprint. A write to the clipboard opens a quiet
 * period and records the new sequence number, so that watchTick does not send the host's own write
 * back.
 */
#include "host/clip/clip_service.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/fingerprint.h"
#include "common/log.h"
#include "common/text.h"
#include "host/clip/clip_picture.h"
#include "host/files/names.h"
#include "host/files/utf8_text.h"

namespace omb::clip {
namespace fs = std::filesystem;

// Gives one item per path in the same order. A path that is missing or cannot be examined stays in
// the list with size 0 and dir false.
Json clipItems(const std::vector<std::string>& paths) {
  Json items = Json::array();
  for (const auto& p : paths) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    bool exists = !ec && fs::exists(st);
    bool dir = exists && fs::is_directory(st);
    std::uintmax_t size = 0;
    if (exists && !dir) {
      size = fs::file_size(p, ec);
      if (ec) size = 0;
    }
    items.push_back(Json{{"name", files::utf8Text(files::baseOf(p))}, {"size", size}, {"dir", dir}});
  }
  return items;
}

// An empty result means refused. The file need not exist, because weakly_canonical accepts a
// missing tail, so callers test for it themselves.
std::string sharedFile(const std::string& dir, const std::string& name) {
  if (dir.empty()) return {};
  std::string path = files::joinPath(dir, files::safeName(name));
  std::error_code ec;
  fs::path root = fs::weakly_canonical(dir, ec);
  if (ec) return {};
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return {};
  // Inside the folder itself, not the folder: a link may not lead out of it.
  auto rel = real.lexically_relative(root);
  // Both paths have their links resolved by now, so a link in the folder that points to its
  // sibling "other" gives "../other" and is refused.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return {};
  return path;
}

ClipService::ClipService(ClipHost& host, host::Clipboard& board, Clock& clock)
    : host_(host), board_(board), clock_(clock) {}

bool ClipService::suppressed() { return clock_.monoMs() < suppressUntil_; }

void ClipService::watchTick() {
  std::lock_guard lk(mu_);
  if (suppressed()) return;
  std::uint32_t seq = board_.sequence();
  // The number is compared before anything is read, so an unchanged clipboard costs little.
  // seqKnown_ lets the first tick through whatever the number is.
  if (seqKnown_ && seq == lastClipSeq_) return;
  auto files = board_.readFiles();
  // Stores the number taken before the read; a change made during the read has a newer one and is
  // picked up by a later tick.
  lastClipSeq_ = seq;
  seqKnown_ = true;
  if (!files.empty()) {
    logf("剪贴板: 检测到 {} 个文件", files.size());
    Json items = clipItems(files);
    // The host gets the list before the message goes out, so it is in place when the other side
    // acts on the announcement.
    host_.setClipFiles(std::move(files));
    host_.sendJSON(Json{{"t", "clip.files"}, {"items", std::move(items)}, {"seq", seq}});
    return;
  }
  std::string text = files::utf8Text(board_.readText());
  if (text.empty() && announcePicture(seq)) return;
  if (text.empty() || text == lastClip_ || text.size() > kMaxTextOut) return;
  lastClip_ = text;
  // Forgetting the picture lets the same one be announced again if it is copied after this text.
  lastPicture_ = 0;
  host_.setClipFiles({});
  host_.sendJSON(Json{{"t", "clip.set"}, {"text", std::move(text)}});
}

namespace {

// Writes beside the target and renames, so a fetch in progress keeps the
// picture it started with.
bool replaceFile(const std::string& path, const Bytes& data) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::string part = path + ".part";
  {
    // The inner block closes the stream before the rename below.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!out.flush()) return false;
  }
  fs::rename(part, path, ec);
  if (!ec) return true;
  fs::remove(part, ec);
  return false;
}

}  // namespace

// True means that the clipboard held a picture, even if it was a repeat, too large or could not be
// saved.
bool ClipService::announcePicture(std::uint32_t seq) {
  Bytes png = board_.readPicturePng();
  if (png.empty()) return false;
  std::uint64_t d = fingerprint(png);
  if (d == lastPicture_ || png.size() > kMaxPictureFile) return true;
  std::string path = host_.pictureFile();
  if (path.empty() || !replaceFile(path, png)) {
    logf("剪贴板图片保存失败: {}", path);
    return true;
  }
  // Set only after the file is saved, so a failed save does not make the same picture count as a
  // repeat at the next clipboard change.
  lastPicture_ = d;
  lastClip_.clear();  // the viewer's clipboard takes the picture in place of the text
  logf("剪贴板: 检测到图片（{} bytes）", png.size());
  Json items = clipItems({path});
  host_.setClipFiles({path});
  host_.sendJSON(Json{{"t", "clip.files"}, {"items", std::move(items)}, {"seq", seq}, {"image", true}});
  return true;
}

// Takes the lock for the whole request, so a tick cannot run between a write and its bookkeeping.
// Unknown types are ignored.
void ClipService::onMessage(const std::string& type, const Json& m) {
  std::lock_guard lk(mu_);
  if (type == "clip.get") return clipGet();
  if (type == "clip.set") return clipSet(m);
  if (type == "clip.image") return clipImage(m);
  if (type == "clip.setfiles") return clipSetFiles(m);
}

// Answers with what is there now, without regard to the quiet period or to text already sent; with
// no files, even empty text gets a reply.
void ClipService::clipGet() {
  auto files = board_.readFiles();
  if (!files.empty()) {
    Json items = clipItems(files);
    host_.setClipFiles(std::move(files));
    host_.sendJSON(Json{{"t", "clip.files"}, {"items", std::move(items)}, {"seq", board_.sequence()}});
    return;
  }
  host_.sendJSON(Json{{"t", "clip.set"}, {"text", files::utf8Text(board_.readText())}});
}

// Returns the request's token unchanged, or null if it had none, so the sender can match the
// answer. An empty err means success.
void ClipService::done(const Json& m, const std::string& err) {
  auto tok = m.find("token");
  host_.sendJSON(Json{{"t", "clip.done"}, {"token", tok == m.end() ? Json(nullptr) : *tok}, {"err", err}});
}

void ClipService::toast(const std::string& msg) { host_.sendJSON(Json{{"t", "toast"}, {"msg", msg}}); }

// Call after a successful write: the sequence number read here is the one the write produced, so
// the next tick sees no change.
void ClipService::wrote(std::vector<std::string> files) {
  lastClipSeq_ = board_.sequence();
  seqKnown_ = true;
  host_.setClipFiles(std::move(files));
}

void ClipService::clipSet(const Json& m) {
  std::string text = strField(m, "text");
  std::string err;
  if (text.size() > kMaxTextIn) {
    err = "文本过大（超过 1 MiB），未写入剪贴板";
  } else {
    // Set before the write and again after it, so the quiet period runs in full from the end of
    // even a slow or failed write.
    suppressUntil_ = clock_.monoMs() + kSuppressMs;
    if (auto r = board_.writeText(text); !r) {
      err = r.error().message;
    } else {
      // Remembered so that the same text under a later sequence number is not sent back.
      lastClip_ = text;
      wrote({});
    }
    suppressUntil_ = clock_.monoMs() + kSuppressMs;
  }
  done(m, err);
}

void ClipService::clipImage(const Json& m) {
  std::string name = strField(m, "name");
  std::string path = sharedFile(host_.sharedDir(), name);
  std::string err;
  Bytes data;
  std::error_code ec;
  std::uintmax_t size = 0;
  std::ifstream in;
  // A folder or a missing file leaves the stream closed, which the check below reports as not
  // found.
  if (!path.empty() && fs::is_regular_file(path, ec)) {
    size = fs::file_size(path, ec);
    if (!ec) in.open(path, std::ios::binary);
  }
  if (!in.is_open()) {
    err = "找不到图片文件：" + name;
  } else if (size > kMaxPictureFile) {
    err = "图片过大（超过 16 MiB），未写入剪贴板";
  } else {
    data.assign(std::istreambuf_iterator<char>(in), {});
    if (!in.good() && !in.eof()) err = "找不到图片文件：" + name;
  }
  if (err.empty()) {
    // Decoding comes before the quiet period and the write, so a file that is no usable picture
    // leaves the clipboard as it was.
    auto pic = decodePicture(data);
    if (!pic) {
      err = pic.error().message;
    } else {
      suppressUntil_ = clock_.monoMs() + kSuppressMs;
      if (auto r = board_.writePicture(*pic); !r) err = r.error().message;
      else wrote({});
      suppressUntil_ = clock_.monoMs() + kSuppressMs;
    }
  }
  done(m, err);
}

void ClipService::clipSetFiles(const Json& m) {
  std::vector<std::string> paths;
  std::string dir = host_.sharedDir();
  if (auto names = m.find("names"); names != m.end() && names->is_array()) {
    for (const auto& n : *names) {
      // Entries that are not strings, are empty, lead outside the folder or do not exist are
      // passed over; the request fails only when none is left.
      if (!n.is_string() || n.get<std::string>().empty()) continue;
      std::string p = sharedFile(dir, n.get<std::string>());
      std::error_code ec;
      if (!p.empty() && fs::exists(p, ec)) paths.push_back(p);
    }
  }
  if (paths.empty()) {
    toast("共享目录里找不到要复制的文件");
    return done(m, "文件未找到");
  }
  std::string err;
  suppressUntil_ = clock_.monoMs() + kSuppressMs;
  if (auto r = board_.writeFiles(paths); !r) {
    err = r.error().message;
    toast("写入远端剪贴板失败：" + err);
  } else {
    // Counted before the move below empties the list.
    std::size_t n = paths.size();
    wrote(std::move(paths));
    toast(fmt::format("已在远端复制 {} 个文件，到资源管理器按 Ctrl+V 即可粘贴", n));
  }
  suppressUntil_ = clock_.monoMs() + kSuppressMs;
  done(m, err);
}

}  // namespace omb::clip

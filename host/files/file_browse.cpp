// Folder listings: "fs.list" (any folder, or the roots) and "file.list" (the
// shared folder).
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/text.h"
#include "host/files/file_service.h"
#include "host/files/names.h"
#include "host/files/utf8_text.h"

namespace omb::files {

namespace {

namespace fsys = std::filesystem;

struct EntryInfo {
  bool dir = false;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

// Follows links, so a link to a folder browses like the folder.
std::optional<EntryInfo> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  EntryInfo e;
  e.dir = S_ISDIR(st.st_mode);
  e.size = e.dir ? 0 : std::int64_t(st.st_size);
  e.mtime = std::int64_t(st.st_mtime);
  return e;
}

struct Item {
  std::string name;
  EntryInfo info;
  std::string key;  // lower-cased name for ordering
};

Json browseItem(const Item& it) {
  return Json{{"name", it.name}, {"size", it.info.size}, {"dir", it.info.dir},
              {"mtime", it.info.mtime}};
}

}  // namespace

void FileService::fsListPath(const Json& msg) {
  std::string raw(trimSpace(strField(msg, "path")));
  std::vector<Item> items;
  std::string path, parent;
  if (raw.empty()) {
    std::vector<std::string> roots = volumes_.roots();
    for (auto& r : roots) {
      std::string name = utf8Text(r);
      items.push_back(Item{name, EntryInfo{true, 0, 0}, lowerASCII(name)});
    }
  } else {
    path = cleanPath(raw);
    std::error_code ec;
    fsys::directory_iterator it(path, ec);
    if (ec) {
      sendFileSignal(Json{{"t", "fs.err"},
                          {"msg", "无法打开目录：open " + utf8Text(path) + ": " + ec.message()}});
      return;
    }
    for (; it != fsys::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      EntryInfo info = statPath(joinPath(path, name)).value_or(EntryInfo{});
      std::string shown = utf8Text(name);
      items.push_back(Item{shown, info, lowerASCII(shown)});
    }
    std::string up = dirOf(path);
    parent = up == path ? "" : up;
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.info.dir != b.info.dir) return a.info.dir;
    return a.key < b.key;
  });
  Json arr = Json::array();
  for (auto& it : items) arr.push_back(browseItem(it));
  sendListing(path, parent, std::move(arr));
}

// A listing that fits goes as one "fs.items". A bigger one is cut into parts
// that each stay below kListingPartBytes, since the relay drops a host that
// sends a huge message: the first part has the usual form plus "more": true;
// the following ones carry the same "path" and "parent", "part" (1, 2, …)
// and "more": true on all but the last.
void FileService::sendListing(const std::string& path, const std::string& parent, Json items) {
  Json head{{"t", "fs.items"}, {"path", utf8Text(path)}, {"parent", utf8Text(parent)}};
  std::lock_guard lock(listMu_);
  Json whole = head;
  whole["items"] = std::move(items);
  if (whole.dump().size() < kListingPartBytes) {
    sendFileSignal(whole);
    return;
  }
  items = std::move(whole["items"]);

  Json probe = head;
  probe["items"] = Json::array();
  probe["more"] = true;
  probe["part"] = items.size();
  const std::size_t envelope = probe.dump().size();

  std::vector<Json> parts(1, Json::array());
  std::size_t used = envelope;
  for (auto& it : items) {
    std::size_t len = it.dump().size() + 1;  // with its comma
    if (!parts.back().empty() && used + len >= kListingPartBytes) {
      parts.emplace_back(Json::array());
      used = envelope;
    }
    parts.back().push_back(std::move(it));
    used += len;
  }

  // One carrier and no other listing in between (listMu_), so the parts
  // arrive in order.
  bool via = peerReady();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Json m = head;
    m["items"] = std::move(parts[i]);
    if (i > 0) m["part"] = i;
    if (i + 1 < parts.size()) m["more"] = true;
    if (!host_.sendFileJSON(m, via)) return;  // the carrier is gone
  }
}

void FileService::fsList() {
  std::string dir = sharedDir();
  std::vector<std::pair<std::string, std::int64_t>> files;
  std::error_code ec;
  fsys::directory_iterator it(dir, ec);
  if (!ec && !dir.empty()) {
    for (; it != fsys::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      auto info = statPath(joinPath(dir, name));
      if (!info || info->dir) continue;
      files.emplace_back(utf8Text(name), info->size);
    }
  }
  std::sort(files.begin(), files.end());
  Json arr = Json::array();
  for (auto& [name, size] : files) arr.push_back(Json{{"name", name}, {"size", size}});
  sendFileSignal(Json{{"t", "file.list"}, {"items", std::move(arr)}});
}

}  // namespace omb::files

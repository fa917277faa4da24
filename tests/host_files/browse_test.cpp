/*
 * Sends "fs.list" and "file.list" requests to a FileService and checks the JSON replies that a
 * FakeLink records. The same FakeLink serves as agent, peer link and volume lister and runs tasks
 * inline, so a reply can be read as soon as onMessage returns. Folder listings use real files and
 * symlinks in a temporary directory, while the root listings come from the link's volumeRoots. The
 * final test leaves the fakes aside and asks the machine's own volume lister.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "host/files/file_service.h"
#include "host/files/volumes.h"
#include "tests/host_files/file_fixture.h"

namespace omb::files {
namespace {

// Members are built in the order declared, and each needs the earlier ones: shared uses dir, link
// takes shared, and svc is given link and clock. Reordering them would hand over objects that are
// not yet constructed.
struct BrowseTest : ::testing::Test {
  test::NanoClock clock;
  test::TempDir dir;
  std::string shared = dir / "shared";
  test::FakeLink link{shared, {"/", "/home/u", "/media/usb"}};
  FileService svc{link, &link, link, clock};

  // Takes every recorded text, so a later call sees only its own reply. It expects exactly one
  // message, so a listing that goes out in parts cannot be fetched this way. With no reply it
  // returns null rather than reading the back of an empty vector.
  Json list(const std::string& path) {
    svc.onMessage(Json{{"t", "fs.list"}, {"path", path}});
    auto texts = link.takeTexts();
    EXPECT_EQ(texts.size(), 1u);
    return texts.empty() ? Json() : texts.back().msg;
  }
  static std::vector<std::string> names(const Json& items) {
    std::vector<std::string> out;
    for (auto& it : items) out.push_back(it["name"]);
    return out;
  }
};

// The reply's path is empty even when the request held blanks. Roots carry fixed values for size
// and mtime.
TEST_F(BrowseTest, BlankPathListsRoots) {
  for (std::string p : {"", "   ", "\t"}) {
    Json m = list(p);
    EXPECT_EQ(m["t"], "fs.items");
    EXPECT_EQ(m["path"], "");
    EXPECT_EQ(m["parent"], "");
    EXPECT_EQ(names(m["items"]), (std::vector<std::string>{"/", "/home/u", "/media/usb"}));
    EXPECT_EQ(m["items"][1], (Json{{"name", "/home/u"}, {"size", 0}, {"dir", true}, {"mtime", 0}}));
    EXPECT_EQ(m.size(), 4u) << m;  // no part markers on a listing that fits
  }
}

// Roots whose single "fs.items" would take exactly `bytes` bytes.
std::vector<std::string> rootsOfSize(std::size_t bytes) {
  // Must have the same keys as the service's own reply, or the sizes computed here would not match
  // what it measures.
  auto message = [](const Json& items) {
    return Json{{"t", "fs.items"}, {"path", ""}, {"parent", ""}, {"items", items}};
  };
  auto item = [](const std::string& name) {
    return Json{{"name", name}, {"size", 0}, {"dir", true}, {"mtime", 0}};
  };
  std::vector<std::string> roots;
  // Starts from the encoded message with no items and adds each item's length, plus one byte for
  // the comma from the second item on.
  std::size_t size = encodeJSON(message(Json::array()))->size();
  while (size < bytes) {
    roots.push_back(fmt::format("/r{:07}/{}", roots.size(), std::string(900, 'x')));
    size += encodeJSON(item(roots.back()))->size() + (roots.size() > 1);
  }
  // The loop usually overshoots, and the surplus comes off the last name. Each "x" is one byte in
  // JSON, so 300 bytes too many means 300 fewer characters.
  roots.back().resize(roots.back().size() - (size - bytes));
  Json items = Json::array();
  for (auto& r : roots) items.push_back(item(r));
  // Checks the running sum against a real encoding, so that the boundary cases below rest on a
  // true size.
  EXPECT_EQ(encodeJSON(message(items))->size(), bytes);
  return roots;
}

// The limit is exclusive: a message of kListingPartBytes - 1 goes out whole, and one of exactly
// kListingPartBytes is split in two.
TEST_F(BrowseTest, BigListingGoesInPartsBelowOneMebibyte) {
  struct Case {
    std::string what;
    std::vector<std::string> roots;
    std::size_t minParts, maxParts;
  } cases[] = {
      {"just fits", rootsOfSize(kListingPartBytes - 1), 1, 1},
      {"one byte over", rootsOfSize(kListingPartBytes), 2, 2},
      {"100,000 entries", {}, 9, 20},
  };
  // Each name has 79 characters and each entry takes about 121 bytes with its comma, some 12 MB in
  // all. The number of parts is therefore checked as a range.
  for (int i = 0; i < 100000; ++i)
    cases[2].roots.push_back(fmt::format("/mnt/volume-{:06}-with-a-longish-name-{:040}", i, i));
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    link.volumeRoots = c.roots;
    svc.onMessage(Json{{"t", "fs.list"}, {"path", " "}});
    auto texts = link.takeTexts();
    ASSERT_GE(texts.size(), c.minParts);
    ASSERT_LE(texts.size(), c.maxParts);
    std::vector<std::string> got;
    for (std::size_t p = 0; p < texts.size(); ++p) {
      const Json& m = texts[p].msg;
      EXPECT_LT(encodeJSON(m)->size(), kListingPartBytes);
      EXPECT_EQ(m["t"], "fs.items");
      EXPECT_EQ(m["path"], "");
      EXPECT_EQ(m["parent"], "");
      // The first part has no "part" field and later ones count from 1; every part but the last
      // says "more". Three parts thus read: more; part 1, more; part 2.
      EXPECT_EQ(m.contains("part"), p > 0);
      if (p > 0) {
        EXPECT_EQ(m["part"], p);
      }
      EXPECT_EQ(m.value("more", false), p + 1 < texts.size());
      EXPECT_FALSE(m["items"].empty());
      for (auto& n : names(m["items"])) got.push_back(n);
    }
    // Joined in order, the parts must give back the roots exactly, with none lost, repeated or
    // moved at a boundary.
    EXPECT_EQ(got, c.roots);
  }
}

// A symlink to a folder sorts as a folder, while a dangling one is listed among the files with
// zeros instead of failing the listing. Ignoring case puts "b.txt" before "C.txt"; plain byte
// order would do the reverse.
TEST_F(BrowseTest, FoldersFirstThenCaseInsensitive) {
  std::string f = dir / "f";
  std::filesystem::create_directories(f + "/B");
  std::filesystem::create_directories(f + "/A");
  test::writeFile(f + "/b.txt", "bb");
  test::writeFile(f + "/a.txt", "a");
  test::writeFile(f + "/C.txt", "ccc");
  ASSERT_EQ(::symlink((f + "/A").c_str(), (f + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere/at/all", (f + "/dangling").c_str()), 0);
  Json m = list(f);
  EXPECT_EQ(names(m["items"]),
            (std::vector<std::string>{"A", "B", "link", "a.txt", "b.txt", "C.txt", "dangling"}));
  for (auto& it : m["items"]) {
    if (it["name"] == "b.txt") {
      EXPECT_EQ(it["size"], 2);
      EXPECT_EQ(it["dir"], false);
      EXPECT_GT(it["mtime"].get<std::int64_t>(), 1'600'000'000);
    }
    if (it["name"] == "A") {
      EXPECT_EQ(it["size"], 0);
    }
    if (it["name"] == "dangling") {
      EXPECT_EQ(it, (Json{{"name", "dangling"}, {"size", 0}, {"dir", false}, {"mtime", 0}}));
    }
  }
}

// Dot segments, doubled slashes and the trailing slash are resolved before the reply is built, so
// "/x/../x/./y//" comes back as "/x/y".
TEST_F(BrowseTest, CleanedPathAndParent) {
  std::filesystem::create_directories(dir / "x/y");
  Json m = list(dir.path + "/x/../x/./y//");
  EXPECT_EQ(m["path"], dir.path + "/x/y");
  EXPECT_EQ(m["parent"], dir.path + "/x");

  // The parent of "/" is the empty path, which as a request lists the roots, so going up from "/"
  // leads there. Climbing past the top stays at "/".
  m = list("/");
  EXPECT_EQ(m["path"], "/");
  EXPECT_EQ(m["parent"], "");
  m = list("/tmp/../..");
  EXPECT_EQ(m["path"], "/");
  EXPECT_EQ(m["parent"], "");
}

// The error text joins a fixed prefix with the system's reason. A plain file fails as well, since
// it cannot be opened as a directory.
TEST_F(BrowseTest, UnreadableFolderIsAnError) {
  Json m = list(dir / "missing");
  EXPECT_EQ(m["t"], "fs.err");
  std::string msg = m["msg"];
  EXPECT_EQ(msg.rfind("无法打开目录：", 0), 0u) << msg;
  EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;

  test::writeFile(dir / "plain", "x");
  m = list(dir / "plain");
  EXPECT_EQ(m["t"], "fs.err");
}

// The byte 0xff never occurs in valid UTF-8. The entry must still be listed, in a form that
// encodes, or one bad name would cost the whole folder its reply.
TEST_F(BrowseTest, NamesThatAreNotUtf8StillList) {
  std::string f = dir / "u";
  std::filesystem::create_directories(f);
  test::writeFile(f + "/bad\xff.txt", "1");
  test::writeFile(f + "/ok.txt", "1");
  Json m = list(f);
  ASSERT_EQ(m["items"].size(), 2u);
  EXPECT_TRUE(encodeJSON(m).has_value());
}

// Unlike "fs.list", this listing leaves out subfolders, gives only name and size, and sorts by
// byte value: "B.txt" precedes "a.txt" because capitals have lower codes.
TEST_F(BrowseTest, SharedFolderListsFilesByName) {
  svc.sharedDir();
  std::filesystem::create_directories(shared + "/sub");
  test::writeFile(shared + "/b.txt", "12");
  test::writeFile(shared + "/B.txt", "1");
  test::writeFile(shared + "/a.txt", "123");
  svc.onMessage(Json{{"t", "file.list"}});
  Json m = link.last("file.list");
  EXPECT_EQ(m["items"], (Json::array({Json{{"name", "B.txt"}, {"size", 1}},
                                       Json{{"name", "a.txt"}, {"size", 3}},
                                       Json{{"name", "b.txt"}, {"size", 2}}})));
}

// Asking for the list is enough to create the folder, and the items are then an empty array, not
// null.
TEST_F(BrowseTest, MissingSharedFolderIsCreated) {
  EXPECT_FALSE(std::filesystem::exists(shared));
  svc.onMessage(Json{{"t", "file.list"}});
  EXPECT_TRUE(std::filesystem::is_directory(shared));
  EXPECT_EQ(link.last("file.list")["items"], Json::array());
}

TEST(LinuxVolumes, RootThenHome) {
  auto roots = createVolumeLister()->roots();
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots[0], "/");
  // HOME may be unset, be "/" itself or name a folder that does not exist; a second root is
  // required only when none of these holds.
  const char* home = std::getenv("HOME");
  if (home && std::string(home) != "/" && std::filesystem::is_directory(home)) {
    ASSERT_GE(roots.size(), 2u);
    EXPECT_EQ(roots[1], home);
  }
  for (auto& r : roots) EXPECT_TRUE(std::filesystem::is_directory(r)) << r;
}

}  // namespace
}  // namespace omb::files

/*
 * Feeds a FileTransfers object the messages and chunks a host would send, and checks what it
 * writes, shows and sends back. Its outgoing traffic is caught by Sent, while its notices, warning
 * boxes and pictures land in a FakeUi. Downloads are handled inside the calls that feed them, but
 * an upload runs on beside the test, so a test waits for uploadRunning() to turn false before it
 * reads what was sent. Files land in a "down" folder inside a temporary directory, and the
 * progress card expires when a test advances the manual clock and calls tick().
 */
#include "viewer/files/file_transfers.h"

#include <condition_variable>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/media.h"
#include "tests/viewer_files/viewer_fixture.h"
#include "viewer/files/file_texts.h"

namespace omb::viewer::files {
namespace {

// Records every message that leaves the viewer side. `mu` guards the lists and `hold`, because an
// upload sends while the test's own thread goes on. `session` and `binaryOK` are plain switches
// that the tests flip while no upload is running.
struct Sent {
  std::mutex mu;
  std::vector<Json> texts;
  std::vector<Bytes> binary;
  bool session = true;
  bool binaryOK = true;
  // Holds binary sends until released, to keep an upload running.
  std::condition_variable cv;
  bool hold = false;

  // The hooks capture `this`, so a Sent has to outlive every FileTransfers built from its sender.
  FileSender sender() {
    // Both text hooks share this lambda, so "file.begin", "file.end" and the requests stand in
    // `texts` in the order they were sent.
    auto text = [this](const std::string& s) {
      std::lock_guard lock(mu);
      texts.push_back(*parseObject(s));
      return true;
    };
    return FileSender{
        .hasSession = [this] { return session; },
        .sendMediaText = text,
        .sendMediaBinaryText = text,
        .sendMediaBinary =
            [this](ByteView b) {
              std::unique_lock lock(mu);
              // Blocks the upload at its next piece. Texts don't wait here, so "file.begin" is
              // still recorded while the pieces are held.
              cv.wait(lock, [&] { return !hold; });
              // A refused piece is not recorded. The false return is what the upload reports as a
              // lost connection.
              if (!binaryOK) return false;
              binary.emplace_back(b.begin(), b.end());
              return true;
            },
    };
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

// Member order matters: `ft` is built from `sent`, `ui` and `down`, so it comes last and is
// destroyed first, while the objects its hooks point to still exist. `down` is only a path here;
// the folder appears once a download is saved.
struct TransfersTest : ::testing::Test {
  test::TempDir dir;
  std::string down = dir / "down";
  test::FakeUi ui;
  Sent sent;
  FileTransfers ft{sent.sender(), ui.hooks(), down};

  void SetUp() override {
    logInit({.prefix = "viewer", .toStderr = false});
    // Drops lines logged by earlier tests, which would otherwise satisfy or spoil the logContains
    // checks.
    logClearRecent();
  }
  // `from` is the offset in the file at which the chunks start, 0 for a whole download.
  void begin(const std::string& id, const std::string& name, std::int64_t size, std::int64_t from = 0) {
    ft.onFileMsg(Json{{"t", "file.begin"}, {"id", id}, {"name", name}, {"size", size},
                      {"from", from}, {"dir", "down"}, {"clip", true}});
  }
  void chunk(const std::string& id, const std::string& data) {
    ft.onFileChunk(buildFileChunk(id, asBytes(data)));
  }
  void end(const std::string& id, const std::string& error = "") {
    // A download that ended well carries no "error" field at all, so the field is added only for a
    // failure.
    Json m{{"t", "file.end"}, {"id", id}};
    if (!error.empty()) m["error"] = error;
    ft.onFileMsg(m);
  }
  void waitUpload() {
    // Polls for up to 3000 × 10 ms, about 30 seconds, so a stuck upload fails the test instead of
    // hanging it here.
    for (int i = 0; i < 3000 && ft.uploadRunning(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(ft.uploadRunning());
  }
};

// Five of ten bytes show as 50%. The name is cut to what follows its last backslash.
TEST_F(TransfersTest, DownloadWritesAndReports) {
  begin("11112222", "..\\evil.txt", 10);
  EXPECT_EQ(ui.lastNotice(), "正在接收 evil.txt");
  EXPECT_EQ(ft.dlCount(), 1u);
  chunk("11112222", "hello");
  EXPECT_EQ(ft.progress()->text, "接收 evil.txt · 50%");
  chunk("11112222", "world");
  end("11112222");
  EXPECT_EQ(ui.lastNotice(), "已保存 evil.txt（10 B）");
  EXPECT_EQ(test::readFile(down + "/evil.txt"), "helloworld");
  EXPECT_TRUE(logContains("开始接收文件: " + down + "/evil.txt (10 bytes)"));
  EXPECT_TRUE(logContains("下载完成: " + down + "/evil.txt"));
  EXPECT_EQ(ft.dlCount(), 0u);
  EXPECT_FALSE(ft.progress().has_value());
  // Nothing stands beside the download folder, so the "..\" in the name did not move the file out
  // of it.
  EXPECT_EQ(test::listNames(dir.path), (std::vector<std::string>{"down"}));

  // The name is taken by now, so this download goes to "evil(1).txt". What arrived before the
  // error stays on disk.
  begin("2", "evil.txt", 1);
  chunk("2", "x");
  end("2", "transport");
  EXPECT_EQ(ui.lastNotice(), "下载中断：transport");
  EXPECT_TRUE(logContains("下载中断 evil.txt（已收 1/1）"));
  EXPECT_EQ(test::listNames(down), (std::vector<std::string>{"evil(1).txt", "evil.txt"}));
}

// None of the three names leaves a usable last part: one is empty, one is "..", one ends in a
// backslash. All three downloads are open at once, yet each gets its own file by numbering.
TEST_F(TransfersTest, EmptyOrDotNamesGetADefault) {
  begin("a", "", 0);
  begin("b", "..", 0);
  begin("c", "C:\\dir\\", 0);
  end("a");
  end("b");
  end("c");
  EXPECT_EQ(test::listNames(down),
            (std::vector<std::string>{"file(1).bin", "file(2).bin", "file.bin"}));
}

// Chunks may overtake their "file.begin". They are kept under their id and written as soon as it
// comes, before later data; otherwise "three" would stand first.
TEST_F(TransfersTest, ChunksBeforeBeginAreWrittenFirstInOrder) {
  chunk("early", "one,");
  chunk("early", "two,");
  begin("early", "e.txt", 14);
  chunk("early", "three");
  end("early");
  EXPECT_EQ(test::readFile(down + "/e.txt"), "one,two,three");
}

TEST_F(TransfersTest, PendingLimits) {
  // Chunks wait for at most eight ids. id0 to id7 fill the places, so the chunk for id8 is dropped
  // and its file ends up empty.
  for (int i = 0; i < 9; ++i) chunk("id" + std::to_string(i), "data" + std::to_string(i));
  begin("id8", "ninth.txt", 5);  // its chunk was dropped: nine ids
  end("id8");
  EXPECT_EQ(test::readFile(down + "/ninth.txt"), "");
  // Taking id0's chunk also frees one of the eight places, which the "big" chunks below need to be
  // held at all.
  begin("id0", "first.txt", 5);
  end("id0");
  EXPECT_EQ(test::readFile(down + "/first.txt"), "data0");

  // One id holds chunks while below 8 MiB, tested before adding.
  std::string big(3 * 1024 * 1024, 'b');
  for (int i = 0; i < 4; ++i) chunk("big", big);  // held at 0, 3, 6 MiB; dropped at 9
  begin("big", "big.bin", 0);
  end("big");
  // Three chunks of 3 MiB make 9 MiB. The total may pass 8 MiB by part of a chunk because the
  // limit is tested before the chunk is added.
  EXPECT_EQ(std::filesystem::file_size(down + "/big.bin"), 3u * big.size());
}

// The broken chunks arrive while "m" is open. Had one been taken for it, its bytes would stand
// before "ok!" in the file.
TEST_F(TransfersTest, MalformedChunksAreDropped) {
  begin("m", "m.txt", 3);
  for (Bytes b : {Bytes{}, Bytes{2}, Bytes{2, 0}, Bytes{2, 0, 0, 'x'}, Bytes{2, 0, 9, '{'},
                  Bytes{2, 0, 2, '{', '}', 'x'}, Bytes{2, 0, 3, 'a', 'b', 'c', 'x'},
                  Bytes{1, 0, 8, '{', '"', 'i', 'd', '"', ':', '"', 'm', 'x'}})
    ft.onFileChunk(b);
  chunk("m", "ok!");
  end("m");
  EXPECT_EQ(test::readFile(down + "/m.txt"), "ok!");
}

// Progress counts the offset as received: (6 + 4) of 10 bytes is 100%. The file is new here, so
// the six bytes skipped before the first write read back as zeros, and the notice gives the full
// size rather than the four bytes transferred.
TEST_F(TransfersTest, ResumedDownloadStartsAtItsOffset) {
  begin("r", "r.bin", 10, 6);
  chunk("r", "WXYZ");
  EXPECT_EQ(ft.progress()->text, "接收 r.bin · 100%");
  end("r");
  EXPECT_EQ(test::readFile(down + "/r.bin"), std::string(6, '\0') + "WXYZ");
  EXPECT_EQ(ui.lastNotice(), "已保存 r.bin（10 B）");
}

TEST_F(TransfersTest, RemoteMessagesBecomeNotices) {
  ft.onFileMsg(Json{{"t", "file.err"}, {"msg", "剪贴板里的这个文件已经失效，请重新复制后再试"}});
  EXPECT_EQ(ui.lastNotice(), "远端：剪贴板里的这个文件已经失效，请重新复制后再试");
  ft.onFileMsg(Json{{"t", "file.saved"}, {"id", "u1"}, {"name", "a.txt"}});
  EXPECT_EQ(ui.lastNotice(), "远端已保存 a.txt");
  // From here on nothing may add a notice: a "file.saved" that carries an error, message types
  // that aren't handled here, and an end for an unknown id.
  std::size_t before = ui.notices.size();
  ft.onFileMsg(Json{{"t", "file.saved"}, {"id", "u1"}, {"name", ""}, {"error", "disk full"}});
  ft.onFileMsg(Json{{"t", "clip.set"}});
  ft.onFileMsg(Json{{"t", "file.list"}, {"items", Json::array()}});
  EXPECT_EQ(ui.notices.size(), before);
  end("nobody");  // no task: no notice
  EXPECT_EQ(ui.notices.size(), before);
}

TEST_F(TransfersTest, PanelListing) {
  // The bare 3 is not an object and is skipped, so "a.txt" becomes item 1. Its size of 12.7 is cut
  // to 12.
  Json items{{"t", "fs.items"}, {"path", "/home"}, {"parent", "/"},
             {"items", Json::array({Json{{"name", "u"}, {"dir", true}},
                                    3,
                                    Json{{"name", "a.txt"}, {"size", 12.7}, {"mtime", 99}}})}};
  ft.onFileMsg(items);  // panel closed: ignored
  EXPECT_FALSE(ft.browser().has_value());

  ft.openBrowser();
  ASSERT_TRUE(ft.browser().has_value());
  EXPECT_TRUE(ft.browser()->Loading);
  EXPECT_EQ(sent.texts.back(), (Json{{"t", "fs.list"}, {"path", ""}}));
  ft.onFileMsg(items);
  auto b = *ft.browser();
  EXPECT_EQ(b.Path, "/home");
  EXPECT_EQ(b.Parent, "/");
  EXPECT_FALSE(b.Loading);
  EXPECT_EQ(b.Sel, -1);
  ASSERT_EQ(b.Items.size(), 2u);
  EXPECT_EQ(b.Items[1].Size, 12);
  EXPECT_EQ(b.Items[1].MTime, 99);
  EXPECT_TRUE(logContains("目录 /home：2 项（父级 \"/\"）"));

  // With Sel at -1 nothing is selected, so there is nothing to activate.
  EXPECT_FALSE(ft.browserActivate());
  ft.setSelection(0);
  EXPECT_TRUE(ft.browserActivate());  // a folder: listed
  EXPECT_EQ(sent.texts.back(), (Json{{"t", "fs.list"}, {"path", "/home/u"}}));
  // Answers the request for "/home/u" with the same listing, so the path shown is "/home" again
  // and the next request is built from it.
  ft.onFileMsg(items);
  ft.setSelection(1);
  EXPECT_TRUE(ft.downloadSelected());
  EXPECT_EQ(sent.texts.back(), (Json{{"t", "fs.get"}, {"path", "/home/a.txt"}, {"off", 0}}));
  EXPECT_EQ(ui.lastNotice(), "开始下载 a.txt");

  ft.browserList("/nope");
  // An error ends the loading state but leaves the panel open until closeBrowser().
  ft.onFileMsg(Json{{"t", "fs.err"}, {"msg", "无法打开目录：x"}});
  EXPECT_FALSE(ft.browser()->Loading);
  EXPECT_EQ(ui.lastNotice(), "远端：无法打开目录：x");
  ft.closeBrowser();
  EXPECT_FALSE(ft.browser().has_value());
}

// One "fs.items": `part` 0 is a first (or whole) listing.
Json listingPart(const std::string& path, int part, bool more, std::vector<std::string> names) {
  Json m{{"t", "fs.items"}, {"path", path}, {"parent", "/"}, {"items", Json::array()}};
  for (auto& n : names) m["items"].push_back(Json{{"name", n}, {"size", 1}});
  // "part" and "more" are left out when they would be 0 and false, so a listing that fits in one
  // message has neither.
  if (part > 0) m["part"] = part;
  if (more) m["more"] = true;
  return m;
}

// A part is appended only if it belongs to the folder shown, has the next number and follows a
// message that promised more. In the case with parts 0, 2, 1, 1, 2, the first 2 comes too early
// and the second 1 is a repeat, which leaves a, b, c.
TEST_F(TransfersTest, ListingInPartsIsAppended) {
  struct Case {
    std::string what;
    std::vector<Json> msgs;
    std::vector<std::string> want;
    // Stays true until the last part has been accepted, not merely received.
    bool loading;
  } cases[] = {
      {"three parts",
       {listingPart("/big", 0, true, {"a", "b"}), listingPart("/big", 1, true, {"c"}),
        listingPart("/big", 2, false, {"d"})},
       {"a", "b", "c", "d"},
       false},
      {"still coming", {listingPart("/big", 0, true, {"a"})}, {"a"}, true},
      {"a part twice or out of order is ignored",
       {listingPart("/big", 0, true, {"a"}), listingPart("/big", 2, false, {"x"}),
        listingPart("/big", 1, true, {"b"}), listingPart("/big", 1, true, {"b"}),
        listingPart("/big", 2, false, {"c"})},
       {"a", "b", "c"},
       false},
      {"a part of another folder is ignored",
       {listingPart("/big", 0, true, {"a"}), listingPart("/other", 1, false, {"x"})},
       {"a"},
       true},
      {"a part with no listing before it is ignored", {listingPart("/big", 1, false, {"x"})}, {}, true},
      {"a new listing starts over",
       {listingPart("/big", 0, true, {"a"}), listingPart("/big", 0, false, {"n"}),
        listingPart("/big", 1, false, {"x"})},
       {"n"},
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reopening the panel clears the items and sets Loading, so no case sees the one before it.
    // That is why a lone part 1 leaves an empty list that is still loading.
    ft.openBrowser("/big");
    for (auto& m : c.msgs) ft.onFileMsg(m);
    auto b = *ft.browser();
    std::vector<std::string> got;
    for (auto& it : b.Items) got.push_back(it.Name);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(b.Loading, c.loading);
  }
  EXPECT_TRUE(logContains("目录 /big：4 项（父级 \"/\"）"));
  EXPECT_FALSE(logContains("目录 /big：2 项"));  // logged once, when whole

  // Parts of a listing asked for before another folder was asked for.
  ft.openBrowser("/big");
  ft.onFileMsg(listingPart("/big", 0, true, {"a"}));
  // Asks for the same folder again, so the path can't tell the late part from a new one. The
  // request itself must end the old sequence; the old items stay visible until a new first part
  // arrives.
  ft.browserList("/big");
  ft.onFileMsg(listingPart("/big", 1, false, {"stale"}));
  ASSERT_EQ(ft.browser()->Items.size(), 1u);
  EXPECT_EQ(ft.browser()->Items[0].Name, "a");
  EXPECT_TRUE(ft.browser()->Loading);
}

// An upload is one "file.begin", then the pieces, then one "file.end", all under the same id. The
// 120000 bytes go out in three pieces that must join up to the original.
TEST_F(TransfersTest, UploadSendsBeginChunksEnd) {
  std::string data(120'000, 'u');
  test::writeFile(dir / "up.bin", data);
  ft.startUploadTo(dir / "up.bin", "C:\\Users");
  waitUpload();
  ASSERT_EQ(sent.texts.size(), 2u);
  Json b = sent.texts[0];
  EXPECT_EQ(b["t"], "file.begin");
  std::string id = b["id"];
  // The id comes from the clock's nanoseconds modulo one billion, so this check relies on the
  // clock not having moved since the upload started.
  EXPECT_EQ(id, "u" + std::to_string(ui.clock.nowNs() % 1000000000));
  EXPECT_EQ(b["name"], "up.bin");
  EXPECT_EQ(b["size"], 120000);
  EXPECT_EQ(b["dir"], "C:\\Users");
  EXPECT_EQ(sent.texts[1], (Json{{"t", "file.end"}, {"id", id}}));
  std::string got;
  for (auto& m : sent.binary) {
    auto c = parseFileChunk(m);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, id);
    EXPECT_LE(c->data.size(), kUploadPiece);
    got += asText(c->data);
  }
  EXPECT_EQ(sent.binary.size(), 3u);
  EXPECT_EQ(got, data);
  EXPECT_EQ(ui.lastNotice(), "已发送 up.bin");
  EXPECT_TRUE(logContains("文件已发送: up.bin（120000 bytes）"));

  // The card shows the finished upload for 1.2 s.
  EXPECT_EQ(ft.progress()->text, "发送 up.bin · 100%");
  // At 1100 ms the card is still up and tick() returns false; at 1300 ms it is past its time, so
  // tick() returns true and the progress is gone.
  ui.clock.advance(std::chrono::milliseconds(1100));
  EXPECT_FALSE(ft.tick());
  ui.clock.advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(ft.tick());
  EXPECT_FALSE(ft.progress().has_value());
}

// A copied picture goes up from memory the same way a file does, and a
// second upload waits its turn with the reason.
TEST_F(TransfersTest, UploadFromMemory) {
  Bytes png(100'000);
  // The values wrap at 256, so i = 37 gives 259, stored as 3. Bytes of every value must survive,
  // not just text.
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = std::uint8_t(i * 7);
  // Starts out filled to show that a successful start clears it.
  std::string why = "stale";
  sent.hold = true;
  std::string id = ft.startUploadData("剪贴板图片.png", png, "", why);
  EXPECT_FALSE(id.empty());
  EXPECT_TRUE(why.empty());
  // The first upload is stuck in its held piece, so this one is refused: an empty id, with the
  // reason in `why`.
  std::string second = ft.startUploadData("b.png", Bytes{1}, "", why);
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(why, "上一个文件还没传完，请稍候");
  sent.release();
  waitUpload();
  ASSERT_EQ(sent.texts.size(), 2u);
  EXPECT_EQ(sent.texts[0]["name"], "剪贴板图片.png");
  EXPECT_EQ(sent.texts[0]["id"], id);
  EXPECT_EQ(sent.texts[0]["size"], 100000);
  Bytes got;
  for (auto& m : sent.binary) {
    auto c = parseFileChunk(m);
    ASSERT_TRUE(c);
    got.insert(got.end(), c->data.begin(), c->data.end());
  }
  EXPECT_EQ(got, png);

  // `why` still holds the busy text from the second upload, so finding it empty shows that this
  // call clears it too.
  sent.session = false;
  EXPECT_TRUE(ft.startUploadData("c.png", Bytes{1}, "", why).empty());
  EXPECT_TRUE(why.empty());  // no session: nothing to say
}

// The host's clipboard files: asked for by index and name, folders skipped,
// gone with the session.
TEST_F(TransfersTest, ClipboardGroupDownloadsByIndex) {
  EXPECT_EQ(ft.downloadClipFiles(), 0);
  EXPECT_TRUE(sent.texts.empty());
  ft.setClipFiles({{.Name = "a.txt", .Size = 3}, {.Name = "docs", .Dir = true}, {.Name = "b.bin", .Size = 9}});
  EXPECT_EQ(ft.clipFiles().size(), 3u);
  // Returns how many files were asked for. "b.bin" keeps index 2, because the index is the
  // position in the whole group with the skipped folder counted.
  EXPECT_EQ(ft.downloadClipFiles(), 2);
  ASSERT_EQ(sent.texts.size(), 2u);
  EXPECT_EQ(sent.texts[0], (Json{{"t", "file.get"}, {"idx", 0}, {"name", "a.txt"}}));
  EXPECT_EQ(sent.texts[1], (Json{{"t", "file.get"}, {"idx", 2}, {"name", "b.bin"}}));
  EXPECT_EQ(ui.lastNotice(), "剪贴板里的 1 个文件夹不能直接下载，已跳过（请先压缩）");
  ft.setClipFiles({{.Name = "c", .Size = 1}});
  ft.downloadClipFiles();
  EXPECT_EQ(ui.lastNotice(), "开始下载剪贴板里的 1 个文件");
  ft.sessionEnded();
  EXPECT_TRUE(ft.clipFiles().empty());
}

// The host's copied picture comes into memory for the clipboard, never
// into the download folder; other clipboard files still do.
TEST_F(TransfersTest, ClipboardPictureIsFetchedIntoMemory) {
  ft.fetchClipPicture("剪贴板图片.png");
  ASSERT_EQ(sent.texts.size(), 1u);
  EXPECT_EQ(sent.texts[0], (Json{{"t", "file.get"}, {"idx", 0}, {"name", "剪贴板图片.png"}}));
  // Data that arrives before its begin must reach the picture in memory too: three bytes here and
  // three below make the six announced.
  chunk("p1", "\x89PN");  // before its begin
  begin("p1", "剪贴板图片.png", 6);
  chunk("p1", "G!!");
  EXPECT_EQ(ft.dlCount(), 1u);
  end("p1");
  ASSERT_EQ(ui.pictures.size(), 1u);
  EXPECT_EQ(std::string(ui.pictures[0].begin(), ui.pictures[0].end()), "\x89PNG!!");
  EXPECT_FALSE(std::filesystem::exists(down));  // nothing saved as a file
  EXPECT_TRUE(logContains("已取回远端剪贴板图片（6 bytes）"));

  // Only the fetch asked for: the same name again is an ordinary download.
  begin("p2", "剪贴板图片.png", 1);
  chunk("p2", "x");
  end("p2");
  EXPECT_EQ(ui.pictures.size(), 1u);
  EXPECT_EQ(test::readFile(down + "/剪贴板图片.png"), "x");

  // Cut short or failed: nothing reaches the clipboard.
  ft.fetchClipPicture("剪贴板图片.png");
  begin("p3", "剪贴板图片.png", 10);
  chunk("p3", "12345");
  end("p3");
  ft.fetchClipPicture("剪贴板图片.png");
  begin("p4", "剪贴板图片.png", 2);
  chunk("p4", "12");
  end("p4", "read error");
  // "p3" ends without an error but with 5 of 10 bytes, and "p4" has both its bytes but an error.
  // Either is enough to discard the picture, so only the one from "p1" counts.
  EXPECT_EQ(ui.pictures.size(), 1u);
}

// The same refusal shows differently by entry point: a folder passed to startUploadTo() raises a
// warning box, a dropped one only a notice.
TEST_F(TransfersTest, UploadRefusals) {
  std::filesystem::create_directories(dir / "folder");
  ft.startUploadTo(dir / "folder", "");
  ft.startUploadTo(dir / "missing", "");
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[0], (std::pair<std::string, std::string>{"发送失败", "只能发送单个文件（文件夹请先压缩）"}));

  ft.onDropFile(dir / "folder");
  EXPECT_EQ(ui.lastNotice(), "只支持拖入单个文件");

  test::writeFile(dir / "a.bin", std::string(100'000, 'a'));
  // Keeps the upload at 0% so that the drop below meets one still running. It has to be released
  // before waitUpload(), which would otherwise run out.
  sent.hold = true;
  ft.startUploadTo(dir / "a.bin", "");
  EXPECT_TRUE(ft.uploadRunning());
  EXPECT_EQ(ft.progress()->text, "发送 a.bin · 0%");
  ft.onDropFile(dir / "a.bin");
  EXPECT_EQ(ui.boxes.back(), (std::pair<std::string, std::string>{"正在传输", "上一个文件还没传完，请稍候"}));
  sent.release();
  waitUpload();
}

TEST_F(TransfersTest, UploadOnALostConnection) {
  test::writeFile(dir / "l.bin", std::string(100'000, 'l'));
  sent.binaryOK = false;
  ft.startUploadTo(dir / "l.bin", "");
  waitUpload();
  EXPECT_EQ(ui.lastNotice(), "发送失败：连接已断开");
  EXPECT_TRUE(logContains("发送失败: l.bin: 连接已断开"));
  // A failed upload's card stays longer than a finished one's: it is still up after 1400 ms and
  // gone after 1600 ms.
  ui.clock.advance(std::chrono::milliseconds(1400));
  EXPECT_FALSE(ft.tick());
  ui.clock.advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(ft.tick());

  FileSender noBegin = sent.sender();
  // Only the text hook that carries "file.begin" fails here, which gives a different reason than a
  // refused piece.
  noBegin.sendMediaBinaryText = [](const std::string&) { return false; };
  FileTransfers ft2(noBegin, ui.hooks(), down);
  ft2.startUploadTo(dir / "l.bin", "");
  // waitUpload() watches `ft`, so the second object needs its own loop.
  for (int i = 0; i < 3000 && ft2.uploadRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ui.lastNotice(), "发送失败：通道未就绪");

  sent.session = false;  // no session: nothing happens
  std::size_t before = ui.notices.size();
  ft.startUploadTo(dir / "l.bin", "");
  ft.downloadFile("/x", "x", 1);
  EXPECT_EQ(ui.notices.size(), before);
}

}  // namespace
}  // namespace omb::viewer::files

// The remote file panel inside the App: opening, listing, navigation by the
// panel's own double click, buttons, wheel, uploads from the toolbar, the
// panel and drops, and what never reaches the host as mouse input.
#include <gtest/gtest.h>

#include "common/log.h"
#include "files_rig.h"
#include "viewer/files/panel_layout.h"
#include "viewer/ui/controls.h"

namespace omb::viewer::test {
namespace {

using namespace files;

// Takes the layout unscaled, from the window size at the time of the call, so set `win.w` and
// `win.h` first. It leaves out the clipboard strip and fits only a rig with the default scale.
PanelLayout layoutOf(FilesRig& r) { return browserLayout(r.win.w, r.win.h, [](int v) { return v; }); }

// Integer midpoint: edges 10 and 21 give 15. The right and bottom edges lie outside a rectangle,
// so the result is inside it whenever it is at least one pixel wide.
int midX(const PxRect& b) { return (b.left + b.right) / 2; }
int midY(const PxRect& b) { return (b.top + b.bottom) / 2; }
// `j` counts drawn rows from the top of the view, not items. Once the list has scrolled by 3, row
// 0 is item 3.
int rowY(const PanelLayout& l, int j) { return l.firstRowTop + l.rowHeight * j + l.rowHeight / 2; }

// The move comes first because the panel selects the row under the pointer on a move, not on the
// press. The fake clock stands still here, so a test that cares about double clicks must advance
// it between calls.
void click(FilesRig& r, int x, int y) {
  r.app->onMouseMove(x, y);
  r.app->onMouseDown(x, y, 0);
  r.app->onMouseUp(x, y, 0);
}

// A listed panel: two folders and two files under C:\Users.
MediaSession& openListed(FilesRig& r) {
  // The session has to be live before the action, since without one the panel does not open.
  MediaSession& s = r.live();
  r.app->onAction(kRemoteFiles, 0, 0);
  // Tests address these by row: 0 and 1 are the folders, 2 is report.pdf and 3 is a.txt. Changing
  // the order or the count breaks their row numbers.
  r.items("C:\\Users", "C:\\",
          Json::array({FilesRig::dirItem("公共"), FilesRig::dirItem("ann"), FilesRig::fileItem("report.pdf", 1048576),
                       FilesRig::fileItem("a.txt", 1023)}));
  return s;
}

TEST(FilePanelApp, ToolbarTogglesThePanelAndListsTheRoot) {
  FilesRig r;
  MediaSession& s = r.live();
  r.app->onAction(kRemoteFiles, 0, 0);
  ASSERT_TRUE(r.files().browserOpen());
  auto lists = s.mediaOfType("fs.list");
  ASSERT_EQ(lists.size(), 1u);
  // An empty path is how the panel asks for the top of the host's tree.
  EXPECT_EQ(lists[0]["path"], "");
  // Still loading, because the rig answers only when a test calls `items`.
  EXPECT_TRUE(r.files().browser()->Loading);
  EXPECT_TRUE(s.ofType("fs.list").empty()) << "file traffic goes on the media path, not the control path";
  // The same action closes an open panel, so the toolbar button needs no second id.
  r.app->onAction(kRemoteFiles, 0, 0);
  EXPECT_FALSE(r.files().browserOpen());

  // A listing that arrives while the panel is closed is ignored.
  r.items("C:\\", "", Json::array({FilesRig::dirItem("x")}));
  EXPECT_FALSE(r.files().browserOpen());
}

TEST(FilePanelApp, HitTestMatchesTheLayoutOnlyWhileOpen) {
  FilesRig r;
  r.win.w = 1280;
  r.win.h = 800;
  MediaSession& s = openListed(r);
  (void)s;
  PanelLayout l = layoutOf(r);
  // Each button is paired with the id it must answer, in the order the layout stores them.
  const std::pair<PxRect, int> cases[] = {{l.buttons[0], kCtlUp},      {l.buttons[1], kCtlRefresh},
                                          {l.buttons[2], kCtlUploadHere}, {l.buttons[3], kCtlDownload},
                                          {l.close, kCtlClose}};
  for (auto& [rect, id] : cases) {
    EXPECT_EQ(r.app->hitTest(rect.left, rect.top), id);
    // Rectangles are half open: with left 10 and right 30, x = 29 still hits and x = 30 does not.
    EXPECT_EQ(r.app->hitTest(rect.right - 1, rect.bottom - 1), id);
    EXPECT_NE(r.app->hitTest(rect.right, rect.top), id) << "right edge is outside";
  }
  // Four items fill rows 0 to 3, so this is the last row that answers.
  EXPECT_EQ(r.app->hitTest(l.list.left + 20, rowY(l, 3)), kCtlRow);
  EXPECT_EQ(r.app->hitTest(l.list.left + 20, rowY(l, 4)), kNoControl) << "no item in row 4";
  EXPECT_EQ(r.app->hitTest(l.title.left + 2, l.title.top + 2), kNoControl);
  // Toolbar still answers beside the panel.
  EXPECT_EQ(r.app->hitTest(20, 20), kDisconnect);
  r.app->onAction(kCtlClose, 0, 0);
  // The old layout still gives the right point, because closing the panel does not change the
  // window size. Only the answer there changes.
  EXPECT_EQ(r.app->hitTest(midX(l.buttons[0]), midY(l.buttons[0])), kNoControl);
}

TEST(FilePanelApp, PointerOverThePanelSelectsAndNeverReachesTheHost) {
  FilesRig r;
  MediaSession& s = openListed(r);
  // With this picture set, presses beside the panel do produce mouse messages further down, so the
  // empty list checked before them is the panel's doing.
  r.pic.set(1920, 1080, 0, 0, 0);
  PanelLayout l = layoutOf(r);
  r.app->onMouseMove(l.list.left + 30, rowY(l, 2));
  // No button has been pressed yet: moving over a row is enough to select it.
  EXPECT_EQ(r.files().browser()->Sel, 2);
  EXPECT_EQ(r.app->hover, kCtlRow);
  r.app->onMouseMove(l.list.left + 30, rowY(l, 0));
  EXPECT_EQ(r.files().browser()->Sel, 0);
  r.app->onMouseDown(l.list.left + 30, rowY(l, 0), 0);
  r.app->onMouseUp(l.list.left + 30, rowY(l, 0), 0);
  r.app->onWheel(l.list.left + 30, rowY(l, 0), -120);
  EXPECT_TRUE(s.ofType("mouse").empty());
  // A press inside the panel must not start a captured drag, which belongs to the picture.
  EXPECT_EQ(r.win.captureOn, 0);

  // The picture beside the panel still gets its input.
  r.app->onMouseDown(100, 300, 0);
  r.app->onMouseUp(100, 300, 0);
  // One message for the press and one for the release.
  EXPECT_EQ(s.ofType("mouse").size(), 2u);
  // A drag from the picture that ends over the panel is released on the host.
  r.clock += 100;
  r.app->onMouseDown(100, 300, 0);
  r.app->onMouseUp(l.list.left + 30, rowY(l, 1), 0);
  auto m = s.ofType("mouse");
  // Two from the click before and two from this drag, so index 2 is the drag's press.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.back()["act"], "up");
  // The release reports the same picture position as the press, not the place over the panel.
  // Without this message the host would keep the button held down.
  EXPECT_EQ(m.back()["px"], m[2]["px"]);
}

TEST(FilePanelApp, DoubleClickOnARowOpensFoldersAndDownloadsFiles) {
  FilesRig r;
  MediaSession& s = openListed(r);
  PanelLayout l = layoutOf(r);
  int x = l.list.left + 40;
  // Two presses 600 ms apart are two single clicks.
  click(r, x, rowY(l, 1));
  r.clock += 600;
  // 600 ms is past the limit, so this press does not complete a pair but starts a new one. The
  // next comes 300 ms after it and does complete it.
  click(r, x, rowY(l, 1));
  // The single request is the one `openListed` caused by opening the panel.
  EXPECT_EQ(s.mediaOfType("fs.list").size(), 1u);
  // Within 500 ms on the same row: the folder opens, joined in the host's style.
  r.clock += 300;
  click(r, x, rowY(l, 1));
  auto lists = s.mediaOfType("fs.list");
  ASSERT_EQ(lists.size(), 2u);
  // The separator follows the listed path: C:\Users and ann are joined with a backslash although
  // the viewer itself may run elsewhere.
  EXPECT_EQ(lists[1]["path"], "C:\\Users\\ann");
  EXPECT_TRUE(r.files().browser()->Loading);

  // Presses on two different rows do not make a double click.
  r.items("C:\\Users\\ann", "C:\\Users",
          Json::array({FilesRig::fileItem("one.bin", 10), FilesRig::fileItem("two.bin", 20)}));
  // Keeps the press that opened the folder from pairing with the ones below.
  r.clock += 1000;
  click(r, x, rowY(l, 0));
  r.clock += 100;
  // Close enough in time but on another row, so it only becomes the first press of a new pair. The
  // press 100 ms later on the same row completes that pair.
  click(r, x, rowY(l, 1));
  EXPECT_TRUE(s.mediaOfType("fs.get").empty());
  r.clock += 100;
  click(r, x, rowY(l, 1));
  auto gets = s.mediaOfType("fs.get");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["path"], "C:\\Users\\ann\\two.bin");
  // Offset 0 asks for the file from its first byte.
  EXPECT_EQ(gets[0]["off"], 0);
  EXPECT_EQ(r.app->noticeState().text, "开始下载 two.bin");
  // A third quick press starts a new double click, not another download.
  r.clock += 100;
  click(r, x, rowY(l, 1));
  EXPECT_EQ(s.mediaOfType("fs.get").size(), 1u);
}

TEST(FilePanelApp, ButtonsNavigateRefreshAndDownload) {
  FilesRig r;
  MediaSession& s = openListed(r);
  PanelLayout l = layoutOf(r);
  // 下载 with a folder selected does nothing; with a file, fetches it.
  r.app->onMouseMove(l.list.left + 40, rowY(l, 0));
  click(r, midX(l.buttons[3]), midY(l.buttons[3]));
  EXPECT_TRUE(s.mediaOfType("fs.get").empty());
  // The selection outlives the pointer leaving the list: on the way to the button nothing else
  // gets selected, so row 2 is what the download fetches.
  r.app->onMouseMove(l.list.left + 40, rowY(l, 2));
  click(r, midX(l.buttons[3]), midY(l.buttons[3]));
  auto gets = s.mediaOfType("fs.get");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["path"], "C:\\Users\\report.pdf");

  click(r, midX(l.buttons[1]), midY(l.buttons[1]));  // 刷新
  // No listing arrives between these two clicks, so both work from the one on display: refresh
  // repeats its path and up uses its parent, C:\.
  click(r, midX(l.buttons[0]), midY(l.buttons[0]));  // 上级
  auto lists = s.mediaOfType("fs.list");
  // The opening request is index 0, the refresh index 1 and the step up index 2.
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[1]["path"], "C:\\Users");
  EXPECT_EQ(lists[2]["path"], "C:\\");

  // 上传到此: the picked file goes into the folder shown.
  TempDir d;
  writeFile(d / "up.txt", "hello");
  r.win.chosen = d / "up.txt";
  click(r, midX(l.buttons[2]), midY(l.buttons[2]));
  EXPECT_EQ(r.win.pickTitle, "选择要上传的文件");
  // The upload runs on its own thread. Once its last message is recorded, the earlier ones can be
  // read without a race.
  ASSERT_TRUE(s.waitFor("file.end"));
  auto begin = s.mediaOfType("file.begin");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0]["dir"], "C:\\Users");
  EXPECT_EQ(begin[0]["name"], "up.txt");
  EXPECT_EQ(begin[0]["size"], 5);

  click(r, midX(l.close), midY(l.close));
  EXPECT_FALSE(r.files().browserOpen());
}

TEST(FilePanelApp, WheelScrollsTheListWithinRange) {
  FilesRig r;
  r.win.h = 400;  // few rows
  MediaSession& s = r.live();
  r.app->onAction(kRemoteFiles, 0, 0);
  Json many = Json::array();
  for (int i = 0; i < 20; ++i) many.push_back(FilesRig::fileItem(fmt::format("f{:02}", i), i));
  r.items("/data", "/", many);
  PanelLayout l = layoutOf(r);
  ASSERT_GT(l.rowsShown, 0);
  // The list must be longer than the view, or the scroll checks below would have nothing to
  // scroll.
  ASSERT_LT(l.rowsShown, 20);
  int x = l.list.left + 30;
  r.app->onWheel(x, rowY(l, 0), -120);
  // One wheel notch of 120 moves three rows, and a negative value moves down.
  EXPECT_EQ(r.files().browser()->Scroll, 3);
  for (int i = 0; i < 10; ++i) r.app->onWheel(x, rowY(l, 0), -120);
  // Eleven notches ask for 33 rows, but scrolling stops with the last item at the bottom. With 6
  // rows shown that would be 14.
  EXPECT_EQ(r.files().browser()->Scroll, 20 - l.rowsShown);
  r.app->onMouseMove(x, rowY(l, 0));
  // `Sel` is an item index, so the top drawn row yields the scroll offset plus 0.
  EXPECT_EQ(r.files().browser()->Sel, 20 - l.rowsShown) << "rows hit where they are drawn";
  r.app->onWheel(x, rowY(l, 0), 120);
  EXPECT_EQ(r.files().browser()->Scroll, 20 - l.rowsShown - 3);
  for (int i = 0; i < 10; ++i) r.app->onWheel(x, rowY(l, 0), 120);
  EXPECT_EQ(r.files().browser()->Scroll, 0);
  EXPECT_TRUE(s.ofType("mouse").empty());
}

TEST(FilePanelApp, SendFileUploadsIntoThePanelFolderOrTheDefault) {
  FilesRig r;
  TempDir d;
  std::string data(200000, 'x');
  // The pattern repeats every 251 bytes, which does not divide 49152, so neighbouring pieces
  // differ: the first starts with value 0 and the second with 9. Swapped or repeated pieces would
  // therefore fail the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 % 251);
  writeFile(d / "big.bin", data);
  MediaSession& s = r.live();

  r.win.chosen = d / "big.bin";
  r.app->onAction(kSendFile, 0, 0);
  EXPECT_EQ(r.win.pickTitle, "选择要发送的文件");
  ASSERT_TRUE(s.waitFor("file.end"));
  auto begin = s.mediaOfType("file.begin");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0]["dir"], "") << "panel closed: the host's default folder";
  {
    // The upload thread fills these fields under the same mutex. The lock ends with this block
    // because `mediaOfType` takes it again and the mutex is not recursive.
    std::lock_guard lk(s.mu);
    EXPECT_EQ(s.uploaded, data);
    // Four full pieces make 196608 bytes and a fifth carries the remaining 3392.
    EXPECT_EQ(s.ids.size(), 5u) << "pieces of 49152 bytes";
    for (auto& id : s.ids) EXPECT_EQ(id, begin[0]["id"]);
  }
  EXPECT_TRUE(std::string(begin[0]["id"]).starts_with("u"));

  // Cancelling the dialog sends nothing.
  r.win.chosen.clear();
  r.app->onAction(kSendFile, 0, 0);
  EXPECT_EQ(s.mediaOfType("file.begin").size(), 1u);
}

TEST(FilePanelApp, UploadRefusalsShowTheirBoxes) {
  FilesRig r;
  TempDir d;
  writeFile(d / "a.bin", std::string(100000, 'a'));
  MediaSession& s = r.live();

  r.win.chosen = d.path;  // a folder
  r.app->onAction(kSendFile, 0, 0);
  // The box is posted to the window thread, so it appears only once the queue is drained.
  r.win.drain();
  ASSERT_EQ(r.win.boxes.size(), 1u);
  EXPECT_EQ(r.win.boxes[0], std::make_pair(std::string("发送失败"), std::string("只能发送单个文件（文件夹请先压缩）")));

  // Holds the upload thread inside its first chunk. Text messages still pass, so file.begin
  // arrives while the upload stays unfinished.
  s.blockChunks = true;
  r.win.chosen = d / "a.bin";
  r.app->onAction(kSendFile, 0, 0);
  // Proves the first upload is under way before the second is tried. Without the wait the refusal
  // would depend on thread timing.
  ASSERT_TRUE(s.waitFor("file.begin"));
  r.app->onAction(kSendFile, 0, 0);  // while the first runs
  r.win.drain();
  ASSERT_EQ(r.win.boxes.size(), 2u);
  EXPECT_EQ(r.win.boxes[1], std::make_pair(std::string("正在传输"), std::string("上一个文件还没传完，请稍候")));
  // Must come before the wait below, which would otherwise run out with the thread still held.
  s.blockChunks = false;
  ASSERT_TRUE(s.waitFor("file.end"));
  // The refused file was dropped, not queued behind the first.
  EXPECT_EQ(s.mediaOfType("file.begin").size(), 1u);
}

TEST(FilePanelApp, DropsUploadOnlyTheFirstReadableFile) {
  FilesRig r;
  TempDir d;
  writeFile(d / "one.txt", "first");
  writeFile(d / "two.txt", "second");
  MediaSession& s = r.live();
  r.app->onAction(kRemoteFiles, 0, 0);
  // An empty listing is enough to give the panel a current folder, which becomes the target of the
  // drop.
  r.items("D:\\in", "D:\\", Json::array());

  const struct {
    std::vector<std::string> names;
    bool notice;
  } cases[] = {
      {{d.path}, true},                                  // a folder
      {{""}, true},                                      // no local file
      {{d.path + "/" + std::string(1100, 'n')}, true},  // longer than the room for a name
      {{d / "missing.txt"}, true},
  };
  for (auto& c : cases) {
    // Clears the text so that each case has to raise the notice itself.
    r.app->setNotice("");
    r.app->onDropFiles(c.names);
    EXPECT_EQ(r.app->noticeState().text, "只支持拖入单个文件");
  }
  EXPECT_TRUE(s.mediaOfType("file.begin").empty());

  r.app->onDropFiles({d / "one.txt", d / "two.txt"});
  ASSERT_TRUE(s.waitFor("file.end"));
  auto begin = s.mediaOfType("file.begin");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0]["name"], "one.txt");
  EXPECT_EQ(begin[0]["dir"], "D:\\in");
}

TEST(FilePanelApp, UploadCardLastsThenGoesAfterItsPause) {
  FilesRig r;
  TempDir d;
  writeFile(d / "c.bin", std::string(1000, 'c'));
  MediaSession& s = r.live();
  r.win.chosen = d / "c.bin";
  r.app->onAction(kSendFile, 0, 0);
  ASSERT_TRUE(s.waitFor("file.end"));
  // The notice comes first, then the upload is marked done with the time its
  // card goes: the clock moves only after both.
  for (int i = 0; i < 2500 && (r.app->noticeState().text != "已发送 c.bin" || r.files().uploadRunning()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(r.files().uploadRunning());
  ASSERT_TRUE(r.files().progress());
  // The upload has ended but its card remains, so that the user gets to see 100%.
  EXPECT_EQ(r.files().progress()->text, "发送 c.bin · 100%");
  EXPECT_EQ(r.app->noticeState().text, "已发送 c.bin");
  int before = r.win.repaints;
  r.app->onTimer();
  EXPECT_GT(r.win.repaints, before) << "the card repaints while it shows";
  r.clock += 1200;
  // Fake time has moved 1200 ms since the upload was marked done, which covers the pause without a
  // real wait.
  r.app->onTimer();
  EXPECT_FALSE(r.files().progress());
}

TEST(FilePanelApp, SessionEndClosesThePanelAndStopsFileTraffic) {
  FilesRig r;
  MediaSession& s = openListed(r);
  // A download can also be started by the host. No bytes follow, so it is still open when the
  // session ends.
  r.sinks.back().fileMsg(Json{{"t", "file.begin"}, {"id", "d1"}, {"name", "x.bin"}, {"size", 10}});
  EXPECT_EQ(r.files().dlCount(), 1u);
  r.sinks.back().closed();
  // The end of the session is handled on the window thread, so nothing has changed until the queue
  // runs.
  r.win.drain();
  EXPECT_FALSE(r.files().browserOpen());
  // The unfinished download is dropped together with its session.
  EXPECT_EQ(r.files().dlCount(), 0u);
  // Nothing can be sent without a session.
  r.app->onAction(kRemoteFiles, 0, 0);
  EXPECT_FALSE(r.files().browserOpen());
  // The refused opening sent no request; the one counted is from the start of the test.
  EXPECT_EQ(s.mediaOfType("fs.list").size(), 1u);

  // The disconnect button closes the panel too.
  MediaSession& s2 = openListed(r);
  (void)s2;
  r.app->onAction(kDisconnect, 0, 0);
  EXPECT_FALSE(r.files().browserOpen());
}

TEST(FilePanelApp, DecoderChunksReachTheDownloadThroughTheFileSink) {
  FilesRig r;
  r.live();
  // A separate sink from the one the session holds: messages arrive through the session's sink,
  // and file data through this one.
  SessionSink chunks = r.app->fileSink();
  r.sinks.back().fileMsg(Json{{"t", "file.begin"}, {"id", "77"}, {"name", "..\\evil.txt"}, {"size", 6}});
  chunks.fileChunk(buildFileChunk("77", asBytes(std::string("abc"))));
  chunks.fileChunk(buildFileChunk("77", asBytes(std::string("def"))));
  r.sinks.back().fileMsg(Json{{"t", "file.end"}, {"id", "77"}});
  // Only the last element of the host's name is used, split at the backslash too, so the file
  // lands directly in the download folder. Both three-byte chunks were appended in order.
  EXPECT_EQ(readFile(r.downloads / "evil.txt"), "abcdef");
  EXPECT_EQ(r.app->noticeState().text, "已保存 evil.txt（6 B）");
  // After the App is gone the sink finds nothing to call.
  r.app.reset();
  // The copied sink outlives the App. Passing means that this call returns without touching the
  // destroyed object.
  chunks.fileChunk(buildFileChunk("77", asBytes(std::string("x"))));
}

}  // namespace
}  // namespace omb::viewer::test

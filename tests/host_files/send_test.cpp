/*
 * Drives the download side of the file service: a request by path ("fs.get") or for a shared or
 * clipboard file ("file.get") leads to "file.begin", paced chunks and "file.end", or to an error
 * message. The fake link records separately what went over the peer link and over the WebSocket,
 * and its flags and hooks make a path refuse, stall or come back. In these tests onMessage()
 * returns when the transfer is over, so results are read straight after it. The service's waits
 * move the test clock instead of taking real time.
 */
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/media.h"
#include "host/files/file_service.h"
#include "tests/host_files/file_fixture.h"

namespace omb::files {
namespace {

struct SendTest : test::ServiceFixture {

  // Data of every chunk sent for `id`, in order.
  std::string received(const std::string& id, bool peer = true) {
    // The link's records are guarded by its mutex, so they are read under it here as well.
    std::lock_guard lock(link.mu);
    std::string out;
    for (auto& b : peer ? link.peerBinary : link.wsBinary) {
      auto c = parseFileChunk(b);
      EXPECT_TRUE(c.has_value());
      // Checked for each recorded chunk, whichever id it belongs to, so every test that reads data
      // also checks the chunk limit.
      EXPECT_LE(c->data.size(), kFileChunkData);
      if (c && c->id == id) out += asText(c->data);
    }
    return out;
  }
  std::string bigFile(const std::string& name, std::size_t n) {
    std::string data(n, '\0');
    // The second term shifts the pattern every 977 bytes. Without it the bytes would repeat every
    // 256, and a swapped or repeated chunk could go unnoticed.
    for (std::size_t i = 0; i < n; ++i) data[i] = char(i * 131 + i / 977);
    test::writeFile(dir / name, data);
    return data;
  }
};

TEST_F(SendTest, BrowsedFileWhole) {
  std::string data = bigFile("big.bin", 200'000);
  // The "/./" in the request must be gone from the "path" and "dir" sent back.
  svc.onMessage(Json{{"t", "fs.get"}, {"path", dir.path + "/./big.bin"}});
  Json b = link.last("file.begin");
  ASSERT_TRUE(b.is_object());
  std::string id = b["id"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(b["name"], "big.bin");
  EXPECT_EQ(b["size"], 200000);
  EXPECT_EQ(b["from"], 0);
  EXPECT_EQ(b["dir"], dir.path);
  EXPECT_EQ(b["path"], dir / "big.bin");
  EXPECT_FALSE(b.contains("clip"));
  EXPECT_EQ(received(id), data);
  Json e = link.last("file.end");
  EXPECT_EQ(e, (Json{{"t", "file.end"}, {"id", id}}));
  EXPECT_TRUE(logContains("文件下发完成: \"big.bin\"（200000 bytes，从 0 起，用时 "));
  EXPECT_EQ(svc.fileBusy.load(), 0);
  // The counter returns to zero, while the time of the last activity stays set.
  EXPECT_GT(svc.fileBusyAt.load(), 0);
}

// A fraction is cut off, so 60000.9 resumes at 60000. An offset at or past the end, a negative one
// or one that is not a number starts again from 0; 99999 is the last that counts and sends a
// single byte.
TEST_F(SendTest, ResumeOffsets) {
  std::string data = bigFile("r.bin", 100'000);
  struct Case {
    Json off;
    std::int64_t from;
  } cases[] = {{60000, 60000}, {60000.9, 60000}, {100000, 0}, {200000, 0},
               {-5, 0},        {"60000", 0},     {nullptr, 0}, {99999, 99999}};
  for (auto& c : cases) {
    link.takeTexts();
    { std::lock_guard lock(link.mu); link.peerBinary.clear(); }
    Json m{{"t", "fs.get"}, {"path", dir / "r.bin"}};
    if (!c.off.is_null()) m["off"] = c.off;
    svc.onMessage(m);
    Json b = link.last("file.begin");
    EXPECT_EQ(b["from"], c.from) << c.off;
    EXPECT_EQ(b["size"], 100000);
    EXPECT_EQ(received(b["id"]), data.substr(std::size_t(c.from))) << c.off;
  }
}

TEST_F(SendTest, BrowseErrors) {
  std::filesystem::create_directories(dir / "folder");
  test::writeFile(dir / "locked", "x");
  ::chmod((dir / "locked").c_str(), 0);
  ::mkfifo((dir / "pipe").c_str(), 0600);
  // Root may read a file with no permission bits, so the "locked" row has no fixed answer then and
  // is left out.
  bool root = ::geteuid() == 0;
  struct Case {
    std::string path, want;
  } cases[] = {
      {"", "缺少文件路径"},
      {dir / "none", "文件不存在或无法访问"},
      {dir / "folder", "这是一个文件夹，不能直接下载"},
      {dir / "pipe", "无法读取：open " + dir / "pipe" + ": not a regular file"},
      {dir / "locked", root ? "" : "无法读取：open " + dir / "locked" + ": Permission denied"},
  };
  for (auto& c : cases) {
    if (c.want.empty()) continue;
    link.takeTexts();
    // Opening a pipe for reading normally waits for a writer, so the "pipe" row also shows that
    // the request comes back.
    svc.onMessage(Json{{"t", "fs.get"}, {"path", c.path}});
    auto texts = link.takeTexts();
    // Exactly one message: the error must not follow a "file.begin" that promised data.
    ASSERT_EQ(texts.size(), 1u) << c.path;
    EXPECT_EQ(texts[0].msg, (Json{{"t", "fs.err"}, {"msg", c.want}})) << c.path;
  }
}

TEST_F(SendTest, DirectOnlyWithoutLinkRefusesOverWebSocket) {
  bigFile("d.bin", 10);
  link.link.ready = false;
  svc.onMessage(Json{{"t", "fs.get"}, {"path", dir / "d.bin"}});
  auto texts = link.takeTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].msg, (Json{{"t", "fs.err"}, {"msg", "直连未建立，请稍后重试"}}));
  // The WebSocket may still carry the error text; in direct-only mode it is just the file data
  // that must not go that way.
  EXPECT_FALSE(texts[0].peer);
  EXPECT_EQ(svc.fileBusy.load(), 0);
}

TEST_F(SendTest, RelayModeUsesWebSocket) {
  std::string data = bigFile("w.bin", 120'000);
  // Both settings matter: with no peer link and direct-only mode off, the WebSocket takes the
  // data.
  link.link.ready = false;
  link.directOnlyMode = false;
  svc.onMessage(Json{{"t", "fs.get"}, {"path", dir / "w.bin"}});
  Json b = link.last("file.begin");
  EXPECT_EQ(received(b["id"], false), data);
  EXPECT_TRUE(link.peerBinary.empty());
}

TEST_F(SendTest, BeginThatCannotBeSent) {
  bigFile("c.bin", 10);
  link.link.ready = false;
  link.directOnlyMode = false;
  link.wsUp = false;
  svc.onMessage(Json{{"t", "fs.get"}, {"path", dir / "c.bin"}});
  EXPECT_TRUE(link.takeTexts().empty());  // nowhere to say it either

  // The begin fails on a dying link but the error still reaches the server.
  int calls = 0;
  std::vector<Json> seen;
  // The hook stands in for the link's text sending: it refuses the first message, the begin, and
  // accepts the next.
  link.fileJSONHook = [&](const Json& m, bool) {
    seen.push_back(m);
    return ++calls > 1;
  };
  svc.onMessage(Json{{"t", "fs.get"}, {"path", dir / "c.bin"}});
  // Just the begin and the error: after a begin that was not sent, no data and no "file.end" may
  // follow.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (Json{{"t", "fs.err"}, {"msg", "通道已断开"}}));
}

TEST_F(SendTest, StuckLinkGivesUpAfter12Seconds) {
  bigFile("s.bin", 100'000);
  // The link still counts as ready but takes no chunk, so the service keeps trying the same one
  // until its limit.
  link.binaryOK = false;
  auto start = clock.steady();
  svc.onMessage(Json{{"t", "fs.get"}, {"path", dir / "s.bin"}});
  auto took = clock.steady() - start;
  EXPECT_GE(took, std::chrono::seconds(12));
  // The margin above 12 s leaves room for the last wait between two tries.
  EXPECT_LT(took, std::chrono::milliseconds(12500));
  Json e = link.last("file.end");
  EXPECT_EQ(e["error"], "transport");
  EXPECT_TRUE(logContains("文件传输卡住超过 12s（直连=true，限速 "));
}

// The 3 s outage is shorter than the 12 s after which a transfer is given up.
TEST_F(SendTest, LinkThatComesBackKeepsGoing) {
  std::string data = bigFile("k.bin", 150'000);
  // The link drops after the first chunk and returns 3 s later; the chunk
  // waits for it instead of switching to the WebSocket.
  int sends = 0;
  auto downUntil = clock.steady();
  link.peerBinaryHook = [&](ByteView b) {
    // Refused tries are counted too, so this is true once and the outage is not started again by
    // the retries.
    if (++sends == 2) downUntil = clock.steady() + std::chrono::seconds(3);
    if (clock.steady() < downUntil) return false;
    // The hook replaces the link's own recording, so it must store the chunk itself and take the
    // lock to do it.
    std::lock_guard lock(link.mu);
    link.peerBinary.emplace_back(b.begin(), b.end());
    return true;
  };
  svc.onMessage(Json{{"t", "fs.get"}, {"path", dir / "k.bin"}});
  Json b = link.last("file.begin");
  // Equal data means that the refused chunk was sent again, neither skipped nor doubled.
  EXPECT_EQ(received(b["id"]), data);
  EXPECT_FALSE(link.last("file.end").contains("error"));
  EXPECT_TRUE(link.wsBinary.empty());
}

TEST_F(SendTest, SharedFolderFileByName) {
  svc.sharedDir();
  test::writeFile(shared + "/doc.txt", "hello");
  test::writeFile(dir / "secret.txt", "no");
  svc.onMessage(Json{{"t", "file.get"}, {"name", "doc.txt"}, {"off", 3}});
  Json b = link.last("file.begin");
  EXPECT_EQ(b["from"], 0);  // shared-folder files always start at 0
  EXPECT_EQ(b["dir"], "down");
  EXPECT_EQ(b["clip"], true);
  EXPECT_FALSE(b.contains("path"));
  EXPECT_EQ(received(b["id"]), "hello");
  EXPECT_TRUE(logContains("文件回传完成: \"doc.txt\"（5 bytes，从 0 起，用时 "));

  link.takeTexts();
  // The file does exist one level up, so the answer shows that a name is looked for inside the
  // shared folder only.
  svc.onMessage(Json{{"t", "file.get"}, {"name", "../secret.txt"}});
  EXPECT_EQ(link.last("file.err")["msg"], "该文件已不存在或无法访问，请重新复制");
  EXPECT_TRUE(link.last("file.begin").is_null());
}

TEST_F(SendTest, ClipboardFilesByIndex) {
  test::writeFile(dir / "one.txt", "1111");
  test::writeFile(dir / "two.txt", "22");
  std::filesystem::create_directories(dir / "fold");
  FileService& s = svc;

  // No clipboard yet: the file is gone.
  s.onMessage(Json{{"t", "file.get"}, {"idx", 0}, {"name", "one.txt"}});
  EXPECT_EQ(link.last("file.err")["msg"], "剪贴板里的这个文件已经失效，请重新复制后再试");
  EXPECT_TRUE(logContains("剪贴板文件已失效: idx=0 name=\"one.txt\"（当前 0 个）"));

  // The list is kept as given, with a folder and a missing file in it; those are noticed only when
  // they are asked for.
  s.setClipFiles({dir / "one.txt", dir / "two.txt", dir / "fold", dir / "gone.txt"});
  // With no name the index decides. A name wins over an index that points to another file, as with
  // 0 and "two.txt", and helps when the index is out of range, as with 7. If neither fits, the
  // result is empty.
  EXPECT_EQ(s.pickClipFile(1, ""), dir / "two.txt");
  EXPECT_EQ(s.pickClipFile(7, "one.txt"), dir / "one.txt");
  EXPECT_EQ(s.pickClipFile(0, "two.txt"), dir / "two.txt");
  EXPECT_EQ(s.pickClipFile(-1, ""), "");

  link.takeTexts();
  s.onMessage(Json{{"t", "file.get"}, {"idx", 9}, {"name", "two.txt"}, {"off", 1}});
  Json b = link.last("file.begin");
  EXPECT_EQ(b["name"], "two.txt");
  // Unlike shared-folder files, clipboard files honor the offset: of "22" only the last byte is
  // sent.
  EXPECT_EQ(b["from"], 1);
  EXPECT_EQ(received(b["id"]), "2");

  struct Case {
    int idx;
    std::string want, log;
  } cases[] = {
      {2, "复制的是文件夹，暂不支持下载，请复制文件", "发送剪贴板文件失败（是文件夹）: \""},
      {3, "该文件已不存在或无法访问，请重新复制", "发送剪贴板文件失败（不存在）: \""},
  };
  for (auto& c : cases) {
    link.takeTexts();
    s.onMessage(Json{{"t", "file.get"}, {"idx", c.idx}, {"name", ""}});
    EXPECT_EQ(link.last("file.err")["msg"], c.want);
    EXPECT_TRUE(logContains(c.log));
  }

  link.takeTexts();
  link.link.ready = false;
  // This file exists and index 0 is valid, so the missing direct link is the only reason left to
  // refuse.
  s.onMessage(Json{{"t", "file.get"}, {"idx", 0}});
  EXPECT_EQ(link.last("file.err")["msg"], "直连未建立，文件发不出去，请稍后重试");
  EXPECT_TRUE(logContains("仅直连模式：直连未建立，取消发送文件 \"one.txt\""));
}

TEST_F(SendTest, ClipboardFileCopiedSinceTheLastLookIsFound) {
  test::writeFile(dir / "new.txt", "fresh");
  // The service knows only "old.txt", while the clipboard set below already holds another file. A
  // name missing from the list makes it look at the clipboard again and take over what it finds.
  svc.setClipFiles({dir / "old.txt"});
  {
    std::lock_guard lk(link.mu);
    link.clipboardNow = {dir / "new.txt"};
  }
  svc.onMessage(Json{{"t", "file.get"}, {"idx", 0}, {"name", "new.txt"}});
  Json b = link.last("file.begin");
  EXPECT_EQ(b["name"], "new.txt");
  EXPECT_EQ(received(b["id"]), "fresh");
  EXPECT_EQ(svc.clipFilesNow(), std::vector<std::string>{dir / "new.txt"});

  // An empty clipboard leaves the list as it was.
  {
    std::lock_guard lk(link.mu);
    link.clipboardNow.clear();
  }
  link.takeTexts();
  svc.onMessage(Json{{"t", "file.get"}, {"idx", 3}, {"name", "zzz.txt"}});
  EXPECT_EQ(link.last("file.err")["msg"], "剪贴板里的这个文件已经失效，请重新复制后再试");
  // Had the empty result replaced the list, files announced earlier could no longer be fetched.
  EXPECT_EQ(svc.clipFilesNow().size(), 1u);
}

TEST_F(SendTest, FileBusyWhileSending) {
  bigFile("b.bin", 100'000);
  int busySeen = 0;
  link.peerBinaryHook = [&](ByteView) {
    if (svc.fileBusy.load() > 0 && svc.busy()) ++busySeen;
    return true;
  };
  svc.onMessage(Json{{"t", "fs.get"}, {"path", dir / "b.bin"}});
  // 100,000 bytes are two chunks of 49,152 and one of 1,696, and the service must be busy during
  // each of them.
  EXPECT_EQ(busySeen, 3);
  EXPECT_EQ(svc.fileBusy.load(), 0);
  EXPECT_FALSE(svc.busy());
  EXPECT_EQ(svc.busyAt(), svc.fileBusyAt.load());
}

TEST_F(SendTest, SessionEndStopsRunningSend) {
  bigFile("e.bin", 500'000);
  int sent = 0;
  link.peerBinaryHook = [&](ByteView) {
    // The session ends from inside the second send, on the sender's own call path, so the service
    // must not hold a lock here that sessionEnded() needs.
    if (++sent == 2) svc.sessionEnded();
    return true;
  };
  svc.onMessage(Json{{"t", "fs.get"}, {"path", dir / "e.bin"}});
  // The whole file would take 11 chunks. The stop is noticed before the third, and the end message
  // still goes out, marked as failed.
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(link.last("file.end")["error"], "transport");
}

// The pacer sees the link's queue against its media budget (393,216 bytes
// when none is set): a queue past twice the budget slows the transfer.
TEST_F(SendTest, PacerReadsTheLinkQueueAndBudget) {
  std::string data = bigFile("q.bin", 200'000);
  struct Case {
    std::uint64_t buffered, budget;
    bool slowed;
  } cases[] = {{0, 0, false}, {1'000'000, 0, true}, {1'000'000, 8'000'000, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.buffered);
    SCOPED_TRACE(c.budget);
    {
      std::lock_guard lock(link.mu);
      link.link.buffered = c.buffered;
      link.link.qBudget = c.budget;
      link.peerBinary.clear();
    }
    link.takeTexts();
    // A service per row starts with a fresh pacer, so a rate cut by one row does not reach the
    // next.
    FileService s(link, &link, link, clock);
    s.onMessage(Json{{"t", "fs.get"}, {"path", dir / "q.bin"}});
    // Slowing down must cost time only, never data.
    EXPECT_EQ(received(link.last("file.begin")["id"]), data);
    EXPECT_EQ(s.fp.rateNow() < std::int64_t(kPacerStartRate), c.slowed) << s.fp.rateNow();
  }
}

TEST_F(SendTest, AgentEntriesAsFileSink) {
  // The same service seen through the host's interface, which passes the message type beside the
  // JSON. Both ways in must act on the same uploads and busy state, so results are also checked on
  // the service itself.
  host::FileSink& sink = svc;
  std::string data = bigFile("s.bin", 1000);
  sink.onMessage("fs.get", Json{{"t", "fs.get"}, {"path", dir / "s.bin"}});
  Json b = link.last("file.begin");
  ASSERT_TRUE(b.is_object());
  EXPECT_EQ(received(b["id"]), data);
  EXPECT_FALSE(sink.busy());
  EXPECT_GT(sink.busyAt(), 0);
  EXPECT_EQ(sink.busyAt(), svc.fileBusyAt.load());

  // An upload through the sink lands in the shared folder.
  sink.onMessage("file.begin", Json{{"t", "file.begin"}, {"id", "u1"}, {"name", "up.txt"}, {"size", 3}});
  sink.onChunk(buildFileChunk("u1", asBytes("abc")));
  sink.onChunk(asBytes("\x01xyz"));  // not a file chunk: ignored
  sink.onMessage("file.end", Json{{"t", "file.end"}, {"id", "u1"}});
  EXPECT_EQ(link.last("file.saved")["name"], "up.txt");
  EXPECT_EQ(test::readFile(shared + "/up.txt"), "abc");

  // The session's end drops the upload still open.
  sink.onMessage("file.begin", Json{{"t", "file.begin"}, {"id", "u2"}, {"name", "half.txt"}, {"size", 9}});
  EXPECT_EQ(svc.openUploads(), 1u);
  // The half-finished upload goes with the session, just as it does when the service is called
  // directly.
  sink.sessionEnded();
  EXPECT_EQ(svc.openUploads(), 0u);
  EXPECT_FALSE(std::filesystem::exists(shared + "/half.txt"));
}

// A false result tells the caller that the message was not taken as file traffic. That covers
// another type, JSON that is not an object, a binary frame with another type byte, and a file
// frame cut off after its first byte.
TEST_F(SendTest, UnknownTypesAreNotFileMessages) {
  EXPECT_FALSE(svc.onMessage(Json{{"t", "ping"}}));
  EXPECT_FALSE(svc.onMessage(Json::array()));
  EXPECT_FALSE(svc.onBinary(asBytes("\x01xyz")));
  EXPECT_FALSE(svc.onBinary(asBytes("\x02")));
}

}  // namespace
}  // namespace omb::files

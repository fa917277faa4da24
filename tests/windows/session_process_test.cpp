// omb::Process on Windows with a real child: its pipes, its exit code, the
// kill of a child that hangs, and arguments that reach it unchanged.
#include <windows.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.h"
#include "tests/common/command_line_cases.h"
#include "tests/windows/session_test_util.h"

namespace omb {
namespace {

using test::childPath;

std::string readAllOut(Process& p) {
  std::string got;
  std::uint8_t buf[65536];
  while (std::size_t n = p.readOut(buf, sizeof buf)) got.append(reinterpret_cast<char*>(buf), n);
  return got;
}

TEST(WinProcess, StdinComesBackOnStdoutWhole) {
  std::string err;
  auto p = Process::start({childPath(), "cat"}, err);
  ASSERT_TRUE(p) << err;
  EXPECT_GT(p->pid(), 0);
  // Larger than the pipes, so writer and reader must run side by side.
  std::string want(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < want.size(); i++) want[i] = char(i * 7 + i / 4096);
  std::string got;
  std::thread reader([&] { got = readAllOut(*p); });
  ByteView all(reinterpret_cast<const std::uint8_t*>(want.data()), want.size());
  EXPECT_TRUE(p->writeIn(all.subspan(0, 1000), err)) << err;
  EXPECT_TRUE(p->lendIn(all.subspan(1000), err)) << err;
  p->closeIn();
  reader.join();
  EXPECT_EQ(p->wait(), 0);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  // Once closed, stdin refuses.
  EXPECT_FALSE(p->writeIn(all.subspan(0, 1), err));
}

TEST(WinProcess, StderrAndExitCodeAndNullPipes) {
  std::string err;
  auto p = Process::start({childPath(), "fail", "42", "编码器没有找到 (x)"}, err);
  ASSERT_TRUE(p) << err;
  std::string text;
  std::uint8_t buf[256];
  while (std::size_t n = p->readErr(buf, sizeof buf)) text.append(reinterpret_cast<char*>(buf), n);
  EXPECT_EQ(text, "编码器没有找到 (x)");
  EXPECT_EQ(readAllOut(*p), "");
  EXPECT_EQ(p->wait(), 42);
  EXPECT_EQ(p->wait(), 42);  // the same answer again
  EXPECT_EQ(p->waitFor(0), 42);

  // Without pipes the child reads an empty input and writes nowhere.
  auto q = Process::start({childPath(), "cat"}, err, {.in = false, .out = false, .err = false});
  ASSERT_TRUE(q) << err;
  EXPECT_EQ(q->waitFor(10000), 0);
  EXPECT_EQ(q->readOut(buf, sizeof buf), 0u);
  EXPECT_FALSE(q->writeIn(ByteView(buf, 1), err));
}

TEST(WinProcess, KillEndsAHungChildAndUnblocksItsReaderAndWriter) {
  std::string err;
  auto p = Process::start({childPath(), "hang"}, err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->waitFor(50), -2);
  std::atomic<bool> readerDone{false}, writerDone{false};
  bool wrote = true;
  std::thread reader([&] {
    std::uint8_t b[16];
    (void)p->readOut(b, sizeof b);
    readerDone = true;
  });
  // More than the pipe holds: the write blocks on a child that never reads.
  std::thread writer([&] {
    std::vector<std::uint8_t> big(4 * 1024 * 1024, 1);
    std::string e;
    wrote = p->writeIn(big, e);
    writerDone = true;
  });
  EXPECT_FALSE(test::waitUntil([&] { return readerDone || writerDone; }, std::chrono::milliseconds(100)));
  p->kill();
  reader.join();
  writer.join();
  EXPECT_FALSE(wrote);
  EXPECT_EQ(p->wait(), 137);
}

TEST(WinProcess, WriteToAChildThatExitedFailsAsABrokenPipe) {
  std::string err;
  auto p = Process::start({childPath(), "fail", "0", ""}, err, {.in = true, .out = false, .err = false});
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->wait(), 0);
  std::vector<std::uint8_t> buf(1024 * 1024, 3);
  EXPECT_FALSE(p->writeIn(buf, err));
  EXPECT_EQ(err, "write: Broken pipe");
}

TEST(WinProcess, ArgumentsReachTheChildUnchanged) {
  // The program itself from a folder with a space in its name.
  test::ScratchDir dir;
  std::string prog = dir.copyChild(L"omb child.exe");
  std::vector<std::string> argv{prog, "argv"};
  std::string want;
  for (const auto& c : test::commandLineCases()) {
    argv.push_back(c.arg);
    want += c.arg + std::string(1, '\0');
  }
  std::string err;
  auto p = Process::start(argv, err);
  ASSERT_TRUE(p) << err;
  std::string got = readAllOut(*p);
  EXPECT_EQ(p->wait(), 0);
  // Case by case, for a readable failure.
  std::size_t at = 0;
  for (const auto& c : test::commandLineCases()) {
    std::size_t end = got.find('\0', at);
    ASSERT_NE(end, std::string::npos) << c.name;
    EXPECT_EQ(got.substr(at, end - at), c.arg) << c.name;
    at = end + 1;
  }
  EXPECT_EQ(got, want);
}

TEST(WinProcess, StartFailuresAreReported) {
  std::string err;
  EXPECT_FALSE(Process::start({"C:\\no such folder\\missing.exe"}, err));
  EXPECT_NE(err.find("missing.exe"), std::string::npos) << err;
  err.clear();
  EXPECT_FALSE(Process::start({}, err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace omb

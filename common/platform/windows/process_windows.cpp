// The Windows back end of omb::Process: CreateProcessW with anonymous pipes,
// hidden and without a console (CREATE_NO_WINDOW).
#include "common/process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>

#include "common/platform/windows/command_line.h"
#include "common/platform/windows/unique_handle.h"
#include "common/platform/windows/wide_text.h"

namespace omb {

using win::UniqueHandle;

struct Process::State {
  UniqueHandle proc;
  DWORD pid = 0;
  UniqueHandle in, out, err;
  std::mutex inMu;  // guards `in` against a concurrent closeIn
  std::mutex waitMu;
  bool reaped = false;
  int status = -1;
};

namespace {

// Killed children report what a SIGKILL reports on the other back end.
constexpr UINT kKilledStatus = 137;
constexpr DWORD kPipeBuffer = 64 * 1024;

std::uint64_t creationTime(HANDLE proc) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(proc, &created, &exited, &kernel, &user)) return 0;
  return std::uint64_t(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

// Ends the console host of a console child: it may hold copies of the
// child's pipe ends for a while after the child is gone, so that our blocked
// reads and writes would not end. Nothing else the child started is touched
// (the first program on a desktop may have started the desktop's shell). Only
// hosts made after the child count, so an older orphan whose parent had the
// same id is left alone.
void killConsoleHostOf(HANDLE parent, DWORD pid) {
  std::uint64_t born = creationTime(parent);
  UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid() || born == 0) return;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ParentProcessID != pid || e.th32ProcessID == pid || ::lstrcmpiW(e.szExeFile, L"conhost.exe") != 0)
      continue;
    UniqueHandle child(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
    if (child.valid() && creationTime(child.get()) >= born) ::TerminateProcess(child.get(), kKilledStatus);
  }
}

std::string pipeErrorText(const char* what, DWORD code) {
  // The reader went away: the same words as the POSIX back end.
  if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) return std::string(what) + ": Broken pipe";
  return std::string(what) + ": " + win::errorText(code);
}

// One end for the child (inheritable) and one for us (not inheritable).
bool makePipe(bool childReads, UniqueHandle& child, UniqueHandle& ours, DWORD* code) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, kPipeBuffer)) {
    *code = ::GetLastError();
    return false;
  }
  child.reset(childReads ? r : w);
  ours.reset(childReads ? w : r);
  if (!::SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0)) {
    *code = ::GetLastError();
    return false;
  }
  return true;
}

bool openNull(bool forWrite, UniqueHandle& child, DWORD* code) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  child.reset(::CreateFileW(L"NUL", forWrite ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr));
  if (!child.valid()) {
    *code = ::GetLastError();
    return false;
  }
  return true;
}

// Inheritable handles exist from CreatePipe until the child has them: a
// process started meanwhile by another thread must not inherit them, so the
// child gets exactly its three (an explicit handle list), and our own starts
// are serialised for systems that refuse the list.
std::mutex& startMutex() {
  static std::mutex mu;
  return mu;
}

// The end of a pipe shows as ERROR_BROKEN_PIPE; a read of nothing (the
// child wrote zero bytes) is not an end, so it is read again.
std::size_t readSome(HANDLE h, std::uint8_t* buf, std::size_t n, DWORD* code) {
  if (n == 0) return 0;
  DWORD want = DWORD(std::min<std::size_t>(n, 1u << 30));
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, want, &got, nullptr)) {
      *code = ::GetLastError();
      return 0;
    }
    if (got > 0) return got;
  }
}

}  // namespace

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv, std::string& err,
                                        ProcessPipes pipes) {
  auto line = win::commandLine(argv);
  if (!line) {
    err = line.error().message;
    return nullptr;
  }
  std::wstring cmd = win::toWide(*line);
  auto st = std::make_unique<State>();
  std::lock_guard lk(startMutex());  // until the child ends below are closed
  UniqueHandle childIn, childOut, childErr;
  DWORD code = 0;
  bool ok = (pipes.in ? makePipe(true, childIn, st->in, &code) : openNull(false, childIn, &code)) &&
            (pipes.out ? makePipe(false, childOut, st->out, &code) : openNull(true, childOut, &code)) &&
            (pipes.err ? makePipe(false, childErr, st->err, &code) : openNull(true, childErr, &code));
  if (!ok) {
    err = "pipe: " + win::errorText(code);
    return nullptr;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = childIn.get();
  si.StartupInfo.hStdOutput = childOut.get();
  si.StartupInfo.hStdError = childErr.get();
  HANDLE inherit[3] = {childIn.get(), childOut.get(), childErr.get()};
  std::vector<unsigned char> attrBuf;
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (attrSize > 0) {
    attrBuf.resize(attrSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (::InitializeProcThreadAttributeList(list, 1, 0, &attrSize)) {
      if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                      nullptr)) {
        si.lpAttributeList = list;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
      } else {
        ::DeleteProcThreadAttributeList(list);
      }
    }
  }
  PROCESS_INFORMATION pi{};
  BOOL created = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                  &si.StartupInfo, &pi);
  DWORD createErr = ::GetLastError();
  if (si.lpAttributeList) ::DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!created) {
    err = argv[0] + ": " + win::errorText(createErr);
    return nullptr;
  }
  ::CloseHandle(pi.hThread);
  st->proc.reset(pi.hProcess);
  st->pid = pi.dwProcessId;
  // childIn/Out/Err close here: the child holds its own copies, and our
  // reads see the end of stream once it exits.
  return std::unique_ptr<Process>(new Process(std::move(st)));
}

Process::Process(std::unique_ptr<State> s) : s_(std::move(s)) {}

int Process::pid() const { return int(s_->pid); }

Process::~Process() {
  kill();
  wait();
  closeIn();
}

bool Process::writeIn(ByteView data, std::string& err) {
  std::lock_guard lk(s_->inMu);
  if (!s_->in.valid()) {
    err = "stdin closed";
    return false;
  }
  std::size_t off = 0;
  while (off < data.size()) {
    DWORD put = 0;
    DWORD want = DWORD(std::min<std::size_t>(data.size() - off, 1u << 30));
    if (!::WriteFile(s_->in.get(), data.data() + off, want, &put, nullptr)) {
      err = pipeErrorText("write", ::GetLastError());
      return false;
    }
    off += put;
  }
  return true;
}

// Pages cannot be lent to a Windows pipe: a plain write, which copies.
bool Process::lendIn(ByteView data, std::string& err) { return writeIn(data, err); }

void Process::closeIn() {
  // A writer blocked on a full pipe holds inMu; it returns once the child
  // dies or drains, so callers that need a prompt close kill() first.
  std::lock_guard lk(s_->inMu);
  s_->in.reset();
}

// The buffer size of an anonymous pipe is fixed when it is made.
bool Process::growInPipe(int) { return false; }
bool Process::growOutPipe(int) { return false; }

bool Process::readOutFull(std::uint8_t* buf, std::size_t n, std::string& err) {
  if (!s_->out.valid()) {
    err = "EOF";
    return false;
  }
  std::size_t off = 0;
  while (off < n) {
    DWORD code = 0;
    std::size_t got = readSome(s_->out.get(), buf + off, n - off, &code);
    if (got == 0) {
      err = code == ERROR_BROKEN_PIPE ? "EOF" : pipeErrorText("read", code);
      return false;
    }
    off += got;
  }
  return true;
}

std::size_t Process::readOut(std::uint8_t* buf, std::size_t n) {
  DWORD code = 0;
  return s_->out.valid() ? readSome(s_->out.get(), buf, n, &code) : 0;
}

std::size_t Process::readErr(std::uint8_t* buf, std::size_t n) {
  DWORD code = 0;
  return s_->err.valid() ? readSome(s_->err.get(), buf, n, &code) : 0;
}

void Process::kill() {
  std::lock_guard lk(s_->waitMu);
  if (s_->reaped || !s_->proc.valid()) return;
  ::TerminateProcess(s_->proc.get(), kKilledStatus);
  killConsoleHostOf(s_->proc.get(), s_->pid);
}

int Process::wait() {
  {
    std::lock_guard lk(s_->waitMu);
    if (s_->reaped || !s_->proc.valid()) return s_->status;
  }
  // Without the lock, so kill() stays usable from other threads; the handle
  // stays open (and the pid reserved) until this object goes.
  ::WaitForSingleObject(s_->proc.get(), INFINITE);
  std::lock_guard lk(s_->waitMu);
  if (!s_->reaped) {
    DWORD code = 0;
    s_->status = ::GetExitCodeProcess(s_->proc.get(), &code) ? int(code) : -1;
    s_->reaped = true;
  }
  return s_->status;
}

int Process::waitFor(int ms) {
  {
    std::lock_guard lk(s_->waitMu);
    if (s_->reaped || !s_->proc.valid()) return s_->status;
  }
  if (::WaitForSingleObject(s_->proc.get(), DWORD(std::max(ms, 0))) == WAIT_TIMEOUT) return -2;
  return wait();
}

}  // namespace omb

#pragma once
// The decisions and texts of the Windows session, instance and system back
// ends that need no system call: what a mutex answer means, how console
// output, tasklist's CSV and token facts are read, and the command lines of
// netsh and the restart helper. No system headers: built and tested on every
// platform.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace omb::host::win32 {

// CreateMutexW's answer for the session's single-instance mutex.
enum class MutexOutcome {
  acquired,       // ours for the life of the process
  heldElsewhere,  // another instance owns the session
  failed,         // no mutex at all: start anyway (and say so)
};
// `gotHandle`: a handle was returned; `lastError`: GetLastError() right after.
MutexOutcome mutexOutcome(bool gotHandle, unsigned long lastError);

// The session id override: a decimal number (spaces around it ignored) that
// fits in 32 bits; none otherwise.
std::optional<std::uint32_t> sessionIdOverride(std::string_view env);
// The session's display name: the override, else the window-station name,
// else "Console" for session 1 and "会话 <id>" for any other.
std::string sessionName(std::string_view sid, std::string_view overrideName, std::string_view winStation);
// "<domain>\<user>" when both are known, else the user name (may be empty).
std::string sessionUser(std::string_view domain, std::string_view user);
// WTS_CONNECTSTATE_CLASS as the session list names it; active and connected
// count as active.
std::string connectStateName(int state);
bool connectStateActive(int state);

// Console output of a system tool (netsh) as UTF-8: trailing NUL, CR, LF
// and spaces dropped, converted from the console code page by `convert`
// (empty answer: conversion failed, the bytes are kept), NULs at both ends
// dropped.
using CodePageConverter = std::function<std::string(std::string_view)>;
std::string decodeANSI(std::string_view bytes, const CodePageConverter& convert);

// One row of `tasklist /fo csv /nh`: process id and session number.
struct TaskRow {
  std::int64_t pid = 0;
  std::int64_t session = 0;
};
// Rows whose id and session parse; others are left out.
std::vector<TaskRow> parseTasklistCsv(std::string_view out);
// The ids to end: positive, not ours, in our session.
std::vector<std::int64_t> staleSiblings(const std::vector<TaskRow>& rows, std::int64_t ownPid,
                                        std::int64_t ownSession);

// netsh's arguments (after the program), each key=value one argument.
std::vector<std::string> firewallShowArgs(const std::string& rule);
std::vector<std::string> firewallAddArgs(const std::string& rule, const std::string& program,
                                         const std::string& protocol);

// The restart helper's full command line for CreateProcessW: cmd.exe waits
// about two seconds, then starts `path` detached with "-autostart" (and
// "-hidden"). cmd.exe does not read backslash escapes, so the line is made
// by cmd's own rule (/s: the outer quotes go, the rest runs as written)
// rather than by the usual argument quoting.
std::string restartCommandLine(const std::string& cmdExe, const std::string& path, bool hidden);

// The mandatory-label RID as the panel and the logs name it.
std::string integrityLabel(std::uint32_t rid);
// The last sub-authority of a label SID with `count` sub-authorities; 0
// when the count is out of range (1..15).
std::uint32_t labelRid(const std::uint32_t* subAuthorities, int count);
// A window's title as the description shows it: at most 40 characters,
// then "…".
std::string shortTitle(std::string_view utf8);
// "<image> pid=<pid> 提升=<true|false> 完整性=<label>(0x<rid>) 标题=<quoted title>".
std::string windowProcText(std::string_view image, std::uint32_t pid, bool elevated, std::uint32_t rid,
                           std::string_view title);

}  // namespace omb::host::win32

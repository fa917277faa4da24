#pragma once
// What the session tests share: the child program beside the test program,
// copies of it in a scratch folder (a path with a space, or named after a
// system tool), and waiting for a condition with a deadline.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/platform/windows/wide_text.h"

namespace omb::test {

inline std::filesystem::path ownFolder() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

inline std::string utf8(const std::filesystem::path& p) { return win::fromWide(p.wstring()); }

// The helper program the tests start (tests/windows/session_child.cpp).
inline std::string childPath() { return utf8(ownFolder() / L"omb_session_child.exe"); }

// A fresh folder under the temporary folder, with a space in its name,
// removed with what it holds.
class ScratchDir {
 public:
  ScratchDir() {
    wchar_t tmp[MAX_PATH];
    DWORD n = ::GetTempPathW(MAX_PATH, tmp);
    dir_ = std::filesystem::path(std::wstring(tmp, n)) /
           (L"omb session " + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(next()));
    std::filesystem::create_directories(dir_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  // The child copied in here as `name`; its full path.
  std::string copyChild(const std::wstring& name) const {
    auto to = dir_ / name;
    std::filesystem::copy_file(ownFolder() / L"omb_session_child.exe", to,
                               std::filesystem::copy_options::overwrite_existing);
    return utf8(to);
  }

 private:
  static int next() {
    static int n = 0;
    return ++n;
  }
  std::filesystem::path dir_;
};

// Sets an environment variable for the life of the object (children started
// meanwhile inherit it).
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) { ::_putenv_s(name, value.c_str()); }
  ~EnvVar() { ::_putenv_s(name_, ""); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
};

// Polls `cond` until it holds or `limit` has passed; whether it held.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    ::Sleep(20);
  }
  return true;
}

}  // namespace omb::test

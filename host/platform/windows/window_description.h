#pragma once
// Descriptions of the process behind a window, for diagnostics and the
// notice sent when a window of higher privilege blocks injection:
// "<image> pid=<pid> 提升=<true|false> 完整性=<label>(0x<rid>) 标题=<"title">".
#include <windows.h>

#include <cstdint>
#include <string>

namespace omb::host::win32 {

// The label of a mandatory-integrity RID ("未知", "低", "中", "中+", "高（管理员）", "系统").
const char* integrityLabel(std::uint32_t rid);
// "无" without a window.
std::string windowProcInfo(HWND window);
std::string foregroundProcInfo();

}  // namespace omb::host::win32

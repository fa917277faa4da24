/*
 * Holds the fixed labels as string_view constants over literals and builds the variable messages
 * with fmt. The functions keep no state and return a new string on each call. FileTransfers passes
 * their results to its notice hook or puts them in the progress card.
 */
#pragma once
// Every text the viewer shows or logs about file transfers, in one place so
// the window and the transfer logic agree on them.
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace omb::viewer::files::text {

inline constexpr std::string_view kPanelTitle = "远端文件";
inline constexpr std::string_view kRootName = "此电脑";
inline constexpr std::string_view kLoading = "加载中…";
inline constexpr std::string_view kEmptyFolder = "（空目录）";
inline constexpr std::string_view kButtonUp = "上级";
inline constexpr std::string_view kButtonRefresh = "刷新";
inline constexpr std::string_view kButtonUpload = "上传到此";
inline constexpr std::string_view kButtonDownload = "下载";
inline constexpr std::string_view kClose = "×";
// The trailing space belongs to the mark, so a name can follow it directly.
inline constexpr std::string_view kFolderMark = "▸ ";
inline constexpr std::string_view kClipGroup = "剪贴板文件";
inline constexpr std::string_view kButtonClipDownload = "全部下载";

inline constexpr std::string_view kPickSendTitle = "选择要发送的文件";
inline constexpr std::string_view kPickUploadTitle = "选择要上传的文件";
inline constexpr std::string_view kPickFilter = "所有文件";

// Message boxes (title, text), both with the warning icon.
inline constexpr std::string_view kSendFailedTitle = "发送失败";
// Tells the user that only a single file can be sent and that a folder must be compressed first.
inline constexpr std::string_view kOnlySingleFile = "只能发送单个文件（文件夹请先压缩）";
inline constexpr std::string_view kBusyTitle = "正在传输";
inline constexpr std::string_view kBusyText = "上一个文件还没传完，请稍候";

inline constexpr std::string_view kDropOnlyFile = "只支持拖入单个文件";

// Upload errors given to upErr.
inline std::string cannotReadLocal(std::string_view err) { return fmt::format("无法读取文件：{}", err); }
inline constexpr std::string_view kChannelNotReady = "通道未就绪";
inline constexpr std::string_view kConnectionLost = "连接已断开";

// Notices.
inline std::string sent(std::string_view name) { return fmt::format("已发送 {}", name); }
inline std::string sendFailed(std::string_view err) { return fmt::format("发送失败：{}", err); }
inline std::string startDownload(std::string_view name) { return fmt::format("开始下载 {}", name); }
inline std::string receiving(std::string_view name) { return fmt::format("正在接收 {}", name); }
// endDownload passes either the host's error or, if there is none, the first local write error.
inline std::string downloadBroken(std::string_view err) { return fmt::format("下载中断：{}", err); }
// The size is ready-made text such as "1.0 MB"; endDownload gets it from humanSize.
inline std::string saved(std::string_view name, std::string_view size) {
  return fmt::format("已保存 {}（{}）", name, size);
}
inline std::string remote(std::string_view msg) { return fmt::format("远端：{}", msg); }
inline std::string remoteSaved(std::string_view name) { return fmt::format("远端已保存 {}", name); }

// The clipboard group.
inline std::string clipGroupLine(std::string_view names, std::size_t count) {
  // The names arrive as one string, already joined by the caller.
  return fmt::format("剪贴板文件：{}（{} 项）", names, count);
}
inline std::string clipDownloading(int count) { return fmt::format("开始下载剪贴板里的 {} 个文件", count); }
// downloadClipFiles shows this instead of clipDownloading once at least one folder was skipped,
// even if files were requested too.
inline std::string clipFoldersSkipped(int count) {
  return fmt::format("剪贴板里的 {} 个文件夹不能直接下载，已跳过（请先压缩）", count);
}
inline std::string clipOffered(std::size_t count) {
  return fmt::format("远端复制了 {} 个文件，可在「远端文件」里一键下载", count);
}

// Progress card.
inline std::string sendingProgress(std::string_view name, double pct) {
  // pct runs on a scale of 100, not 1, and is rounded to a whole number: 99.6 shows as 100%.
  return fmt::format("发送 {} · {:.0f}%", name, pct);
}
inline std::string receivingProgress(std::string_view name, double pct) {
  return fmt::format("接收 {} · {:.0f}%", name, pct);
}

}  // namespace omb::viewer::files::text

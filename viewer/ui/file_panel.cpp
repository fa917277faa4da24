#include "viewer/ui/file_panel.h"

namespace omb::viewer {

FilePanel::FilePanel(files::FileUiHooks ui, std::string downloadFolder)
    : transfers_(sender(), std::move(ui), std::move(downloadFolder)) {}

void FilePanel::setSession(std::shared_ptr<SessionLink> s) {
  std::lock_guard lk(mu_);
  link_ = std::move(s);
}

std::shared_ptr<SessionLink> FilePanel::link() {
  std::lock_guard lk(mu_);
  return link_;
}

files::FileSender FilePanel::sender() {
  return files::FileSender{
      .hasSession = [this] { return link() != nullptr; },
      .sendMediaText =
          [this](const std::string& json) {
            auto s = link();
            return s && s->sendMediaText(json);
          },
      .sendMediaBinaryText =
          [this](const std::string& json) {
            auto s = link();
            return s && s->sendMediaText(json);
          },
      .sendMediaBinary =
          [this](ByteView msg) {
            auto s = link();
            return s && s->sendMediaBinary(msg);
          },
  };
}

bool FilePanel::pressRow(int row, std::int64_t nowMs) {
  bool dbl = row >= 0 && row == lastRow_ && nowMs - lastPressAt_ >= 0 && nowMs - lastPressAt_ <= kRowDoubleClickMs;
  // A completed double click does not start the next one.
  lastRow_ = dbl ? -1 : row;
  lastPressAt_ = nowMs;
  return dbl;
}

namespace {

// UTF-16 units of a UTF-8 text: four-byte sequences take two.
std::size_t utf16Units(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

}  // namespace

std::string firstDroppedName(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  // A cut name could point at some other file: refuse it instead.
  if (utf16Units(names.front()) > kDropNameRoom) return {};
  return names.front();
}

}  // namespace omb::viewer

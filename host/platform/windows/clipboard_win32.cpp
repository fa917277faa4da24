// The Windows clipboard. Each operation opens it on the calling thread
// without an owner window and closes it before returning, so no window of
// ours has to answer other programs while it is ours; one lock keeps our own
// operations from racing for it.
#include "host/platform/windows/clipboard_win32.h"

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "host/clip/clip_blocks.h"
#include "host/platform/windows/png_wic.h"

namespace omb::host::win32 {
namespace {

constexpr int kOpenTries = 12;
constexpr auto kOpenPause = std::chrono::milliseconds(25);
constexpr auto kFailLogGap = std::chrono::seconds(2);
constexpr const char* kBusy = "剪贴板正被其他程序占用";

// Movable global memory handed to the clipboard, freed unless the clipboard
// took it.
class GlobalBlock {
 public:
  explicit GlobalBlock(std::size_t size) : h_(GlobalAlloc(GMEM_MOVEABLE, size)) {}
  ~GlobalBlock() {
    if (h_) GlobalFree(h_);
  }
  GlobalBlock(const GlobalBlock&) = delete;
  GlobalBlock& operator=(const GlobalBlock&) = delete;
  HGLOBAL get() const { return h_; }
  HGLOBAL release() { return std::exchange(h_, nullptr); }

 private:
  HGLOBAL h_;
};

// A lock on global memory for the life of this object.
class GlobalView {
 public:
  explicit GlobalView(HGLOBAL h) : h_(h), p_(h ? static_cast<std::uint8_t*>(GlobalLock(h)) : nullptr) {}
  ~GlobalView() {
    if (p_) GlobalUnlock(h_);
  }
  GlobalView(const GlobalView&) = delete;
  GlobalView& operator=(const GlobalView&) = delete;
  std::uint8_t* data() const { return p_; }
  std::size_t size() const { return p_ ? GlobalSize(h_) : 0; }

 private:
  HGLOBAL h_;
  std::uint8_t* p_;
};

class Win32Clipboard final : public Clipboard {
 public:
  std::uint32_t sequence() override { return GetClipboardSequenceNumber(); }

  std::string readText() override {
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return {};
    std::string text;
    auto r = withClipboard("读取文本", [&]() -> Result<void> {
      HANDLE h = GetClipboardData(CF_UNICODETEXT);
      if (!h) return Error{"没有文本数据"};
      GlobalView v(h);
      if (!v.data()) return Error{"锁定内存失败"};
      text = clip::textFromUnicodeBlock(ByteView(v.data(), v.size()));
      return {};
    });
    return r ? text : std::string();
  }

  std::vector<std::string> readFiles() override {
    if (!IsClipboardFormatAvailable(CF_HDROP)) return {};
    std::vector<std::string> paths;
    auto r = withClipboard("读取文件列表", [&]() -> Result<void> {
      auto drop = static_cast<HDROP>(GetClipboardData(CF_HDROP));
      if (!drop) return Error{"CF_HDROP 句柄为空"};
      UINT n = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
      if (n < 1 || n > clip::kMaxDropFiles) return Error{fmt::format("文件数异常 {}", n)};
      for (UINT i = 0; i < n; ++i) {
        UINT len = DragQueryFileW(drop, i, nullptr, 0);
        if (len == 0 || len > clip::kMaxPathUnits) continue;
        std::u16string path(len + 1, u'\0');
        UINT got = DragQueryFileW(drop, i, reinterpret_cast<wchar_t*>(path.data()), len + 1);
        path.resize(std::min(got, len));
        if (!path.empty()) paths.push_back(clip::utf8From(path));
      }
      return {};
    });
    if (!r) {
      logFail("读取文件列表", r.error().message);
      return {};
    }
    return paths;
  }

  Bytes readPicturePng() override {
    if (!IsClipboardFormatAvailable(CF_DIB)) return {};
    Bytes dib;
    auto r = withClipboard("读取图片", [&]() -> Result<void> {
      HANDLE h = GetClipboardData(CF_DIB);
      if (!h) return Error{"没有图片数据"};
      GlobalView v(h);
      if (!v.data()) return Error{"锁定内存失败"};
      dib.assign(v.data(), v.data() + v.size());
      return {};
    });
    if (!r) return {};
    // Encoded with the clipboard closed: it is not held for longer than the copy.
    auto pic = clip::pictureFromDib(dib);
    if (!pic) return {};
    auto png = encodePngWic(*pic);
    if (!png) {
      logFail("读取图片", png.error().message);
      return {};
    }
    return std::move(png).value();
  }

  Result<void> writeText(const std::string& text) override {
    Bytes block = clip::unicodeTextBlock(text);
    return withClipboard("写入文本", [&] { return put(CF_UNICODETEXT, block, "设置剪贴板数据失败"); });
  }

  Result<void> writePicture(const ClipPicture& pic) override {
    Bytes block = clip::dibBlock(pic);
    if (block.empty()) return Error{"图片尺寸无效或过大"};
    return withClipboard("写入图片", [&] { return put(CF_DIB, block, "设置剪贴板位图失败"); });
  }

  Result<void> writeFiles(const std::vector<std::string>& paths) override {
    Bytes block = clip::dropFilesBlock(paths);
    if (block.empty()) return Error{"没有要复制的文件"};
    return withClipboard("写入文件列表", [&]() -> Result<void> {
      if (auto r = put(CF_HDROP, block, "设置剪贴板数据失败"); !r) return r;
      setPreferredDropEffectCopy();
      return {};
    });
  }

 private:
  Result<void> withClipboard(const char* what, const std::function<Result<void>()>& op) {
    std::lock_guard lk(mu_);
    bool open = false;
    for (int i = 0; i < kOpenTries && !open; ++i) {
      open = OpenClipboard(nullptr);
      if (!open && i + 1 < kOpenTries) std::this_thread::sleep_for(kOpenPause);
    }
    if (!open) {
      logFail(what, kBusy);
      return Error{kBusy};
    }
    Result<void> r = op();
    CloseClipboard();
    return r;
  }

  // With the clipboard open: replaces its contents with `block` in `format`.
  static Result<void> put(UINT format, const Bytes& block, const char* setFailed) {
    EmptyClipboard();
    return setBlock(format, block, setFailed);
  }

  // With the clipboard open: adds `block` in `format`; `setFailed` is the
  // error when the clipboard does not take it.
  static Result<void> setBlock(UINT format, const Bytes& block, const char* setFailed) {
    GlobalBlock mem(block.size());
    if (!mem.get()) return Error{"分配剪贴板内存失败"};
    {
      GlobalView v(mem.get());
      if (!v.data()) return Error{"锁定剪贴板内存失败"};
      std::memcpy(v.data(), block.data(), block.size());
    }
    if (!SetClipboardData(format, mem.get())) return Error{setFailed};
    mem.release();  // the clipboard's now
    return {};
  }

  // Explorer pastes the list as a copy, not a move. Its failure is not the
  // write's.
  static void setPreferredDropEffectCopy() {
    UINT format = RegisterClipboardFormatW(L"Preferred DropEffect");
    if (format) (void)setBlock(format, clip::dropEffectCopyBlock(), "");
  }

  void logFail(const char* what, const std::string& err) {
    std::lock_guard lk(logMu_);
    auto now = std::chrono::steady_clock::now();
    if (logged_ && now - lastLog_ < kFailLogGap) return;
    logged_ = true;
    lastLog_ = now;
    logf("剪贴板 {} 失败: {}", what, err);
  }

  std::mutex mu_;
  std::mutex logMu_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point lastLog_{};
};

}  // namespace

std::unique_ptr<Clipboard> makeWin32Clipboard() { return std::make_unique<Win32Clipboard>(); }

}  // namespace omb::host::win32

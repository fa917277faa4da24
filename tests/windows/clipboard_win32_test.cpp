// The Windows clipboard back end against the system's clipboard: what it
// puts there byte for byte, what it reads back, what it makes of blocks
// other programs put there, and a clipboard another thread holds open.
#include <windows.h>
#include <shellapi.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/clip/clip_blocks.h"
#include "host/platform/windows/clipboard_win32.h"

namespace omb::host::win32 {
namespace {

using Microsoft::WRL::ComPtr;

// The raw block the clipboard holds in `format`; none when it holds none.
std::optional<Bytes> rawBlock(UINT format) {
  if (!OpenClipboard(nullptr)) return std::nullopt;
  std::optional<Bytes> out;
  if (HANDLE h = GetClipboardData(format)) {
    if (auto* p = static_cast<const std::uint8_t*>(GlobalLock(h))) {
      out = Bytes(p, p + GlobalSize(h));
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

// Puts `block` on the clipboard in `format`, as another program would.
void putRaw(UINT format, const Bytes& block) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, block.size());
  std::memcpy(GlobalLock(h), block.data(), block.size());
  GlobalUnlock(h);
  EXPECT_NE(SetClipboardData(format, h), nullptr);
  CloseClipboard();
}

void emptyClipboard() {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  CloseClipboard();
}

// The system may round a block up; what we wrote must come first.
void expectStartsWith(const std::optional<Bytes>& got, const Bytes& want) {
  ASSERT_TRUE(got);
  ASSERT_GE(got->size(), want.size());
  EXPECT_EQ(Bytes(got->begin(), got->begin() + std::ptrdiff_t(want.size())), want);
}

// A PNG file back into straight BGRA, through WIC.
std::optional<ClipPicture> decodePng(const Bytes& png) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return std::nullopt;
  std::optional<ClipPicture> out;
  {
    ComPtr<IWICImagingFactory> f;
    ComPtr<IWICStream> s;
    ComPtr<IWICBitmapDecoder> d;
    ComPtr<IWICBitmapFrameDecode> frame;
    ComPtr<IWICFormatConverter> conv;
    UINT w = 0, h = 0;
    if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&f))) &&
        SUCCEEDED(f->CreateStream(&s)) &&
        SUCCEEDED(s->InitializeFromMemory(const_cast<BYTE*>(png.data()), DWORD(png.size()))) &&
        SUCCEEDED(f->CreateDecoderFromStream(s.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &d)) &&
        SUCCEEDED(d->GetFrame(0, &frame)) && SUCCEEDED(frame->GetSize(&w, &h)) &&
        SUCCEEDED(f->CreateFormatConverter(&conv)) &&
        SUCCEEDED(conv->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                                   WICBitmapPaletteTypeCustom))) {
      ClipPicture pic{int(w), int(h), Bytes(std::size_t(w) * h * 4)};
      if (SUCCEEDED(conv->CopyPixels(nullptr, w * 4, UINT(pic.bgra.size()), pic.bgra.data()))) out = pic;
    }
  }
  CoUninitialize();
  return out;
}

ClipPicture patterned(int w, int h) {
  ClipPicture p{w, h, Bytes(std::size_t(w) * h * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = p.bgra.data() + (std::size_t(y) * w + x) * 4;
      px[0] = std::uint8_t(40 * x), px[1] = std::uint8_t(90 * y), px[2] = std::uint8_t(7 + x + y), px[3] = 255;
    }
  return p;
}

class Win32ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { emptyClipboard(); }
  std::unique_ptr<Clipboard> board = makeWin32Clipboard();
};

using Win32ClipboardText = Win32ClipboardTest;
using Win32ClipboardPicture = Win32ClipboardTest;
using Win32ClipboardFiles = Win32ClipboardTest;
using Win32ClipboardBusy = Win32ClipboardTest;

TEST_F(Win32ClipboardText, RoundTripWithTheBlockItWrote) {
  // Chinese, a character above U+FFFF and a line break.
  std::string text = "连接码 \xF0\x9F\x98\x80 line\r\nnext";
  std::uint32_t before = board->sequence();
  ASSERT_TRUE(board->writeText(text));
  EXPECT_NE(board->sequence(), before);
  expectStartsWith(rawBlock(CF_UNICODETEXT), clip::unicodeTextBlock(text));
  EXPECT_EQ(board->readText(), text);
  EXPECT_TRUE(board->readFiles().empty());
  EXPECT_TRUE(board->readPicturePng().empty());
}

TEST_F(Win32ClipboardText, ReadsWhatOtherProgramsPutThere) {
  EXPECT_EQ(board->readText(), "");
  // A lone surrogate and a 0 unit before the end of the block.
  putRaw(CF_UNICODETEXT, Bytes{'a', 0, 0x3D, 0xD8, 'b', 0, 0, 0, 'z', 0, 0, 0});
  EXPECT_EQ(board->readText(), "a\xEF\xBF\xBD" "b");
  // Text in the ANSI form only: the system offers it as Unicode too.
  putRaw(CF_TEXT, Bytes{'p', 'l', 'a', 'i', 'n', 0});
  EXPECT_EQ(board->readText(), "plain");
}

TEST_F(Win32ClipboardPicture, RoundTripWithTheBlockItWrote) {
  ClipPicture pic = patterned(5, 3);
  ASSERT_TRUE(board->writePicture(pic));
  expectStartsWith(rawBlock(CF_DIB), clip::dibBlock(pic));
  Bytes png = board->readPicturePng();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(0, std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8));
  auto back = decodePng(png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 5);
  EXPECT_EQ(back->height, 3);
  EXPECT_EQ(back->bgra, pic.bgra);
  EXPECT_TRUE(board->readText().empty());
}

TEST_F(Win32ClipboardPicture, ReadsA24BitPictureOfAnotherProgram) {
  // 2×2, bottom-up, rows padded to 8 bytes: bottom row blue, green; top row red, white.
  Bytes dib(40, 0);
  dib[0] = 40, dib[4] = 2, dib[8] = 2, dib[12] = 1, dib[14] = 24;
  Bytes rows = {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0};
  dib.insert(dib.end(), rows.begin(), rows.end());
  putRaw(CF_DIB, dib);
  auto back = decodePng(board->readPicturePng());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bgra, (Bytes{0, 0, 255, 255, 255, 255, 255, 255, 255, 0, 0, 255, 0, 255, 0, 255}));
}

TEST_F(Win32ClipboardPicture, ReadsABitmapHandleAsTheSystemOffersIt) {
  // What a screenshot leaves: a device-dependent bitmap, offered as CF_DIB
  // by the system.
  HDC screen = GetDC(nullptr);
  HBITMAP bmp = CreateCompatibleBitmap(screen, 4, 3);
  HDC mem = CreateCompatibleDC(screen);
  HGDIOBJ old = SelectObject(mem, bmp);
  RECT all{0, 0, 4, 3};
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  FillRect(mem, &all, red);
  SelectObject(mem, old);
  DeleteObject(red);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  ASSERT_NE(SetClipboardData(CF_BITMAP, bmp), nullptr);  // the clipboard's now
  CloseClipboard();
  auto back = decodePng(board->readPicturePng());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 4);
  EXPECT_EQ(back->height, 3);
  EXPECT_EQ(Bytes(back->bgra.begin(), back->bgra.begin() + 4), (Bytes{0, 0, 255, 255}));
}

TEST_F(Win32ClipboardPicture, RefusesASizeItCannotWrite) {
  auto r = board->writePicture(ClipPicture{20000, 1, Bytes(20000 * 4)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "图片尺寸无效或过大");
}

TEST_F(Win32ClipboardFiles, RoundTripWithTheBlocksItWrote) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / L"omb剪贴板";
  fs::create_directories(dir);
  std::vector<std::string> paths;
  for (const wchar_t* name : {L"a.txt", L"照片.png"}) {
    fs::path p = dir / name;
    std::ofstream(p) << "x";
    auto u8 = p.u8string();
    paths.emplace_back(u8.begin(), u8.end());
  }
  paths.push_back(std::string(reinterpret_cast<const char*>(dir.u8string().c_str())));  // a folder too
  ASSERT_TRUE(board->writeFiles(paths));
  expectStartsWith(rawBlock(CF_HDROP), clip::dropFilesBlock(paths));
  auto effect = rawBlock(RegisterClipboardFormatW(L"Preferred DropEffect"));
  expectStartsWith(effect, Bytes{1, 0, 0, 0});
  EXPECT_EQ(board->readFiles(), paths);
  fs::remove_all(dir);
}

TEST_F(Win32ClipboardFiles, AnEmptyListIsAnError) {
  auto r = board->writeFiles({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "没有要复制的文件");
  EXPECT_TRUE(board->readFiles().empty());
}

// Another program's window holding the clipboard open, on a thread of its
// own, until this object ends.
class ClipboardHolder {
 public:
  ClipboardHolder() {
    thread_ = std::thread([this] {
      HWND w = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
      bool open = w && OpenClipboard(w);
      held_ = open ? 1 : -1;
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (open) CloseClipboard();
      if (w) DestroyWindow(w);
    });
    while (held_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ClipboardHolder() {
    release_ = true;
    thread_.join();
  }
  bool holds() const { return held_ == 1; }

 private:
  std::atomic<int> held_{0};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

TEST_F(Win32ClipboardBusy, GivesUpAfterItsRetriesAndWorksOnceReleased) {
  {
    ClipboardHolder other;
    ASSERT_TRUE(other.holds());
    auto start = std::chrono::steady_clock::now();
    auto r = board->writeText("x");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "剪贴板正被其他程序占用");
    // Eleven pauses of 25 ms between twelve tries.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_EQ(board->readFiles(), std::vector<std::string>{});
  }
  EXPECT_TRUE(board->writeText("x"));
  EXPECT_EQ(board->readText(), "x");
}

}  // namespace
}  // namespace omb::host::win32

#include "host/platform/windows/png_wic.h"

#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/platform/windows/com.h"

namespace omb::host::win32 {
namespace {

using omb::win32::ComApartment;
using omb::win32::ComRef;

Error failed(const char* call, HRESULT hr) {
  return Error{fmt::format("PNG 编码失败：{} 0x{:08x}", call, static_cast<unsigned long>(hr))};
}

}  // namespace

Result<Bytes> encodePngWic(const ClipPicture& pic) {
  std::size_t stride = std::size_t(pic.width) * 4;
  if (pic.width < 1 || pic.height < 1 || pic.bgra.size() != stride * std::size_t(pic.height) ||
      pic.bgra.size() > 0xFFFFFFFFu)
    return Error{"PNG 编码失败：图片尺寸无效"};
  ComApartment com;
  if (!com.usable()) return Error{"PNG 编码失败：COM 初始化失败"};
  ComRef<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(factory.put()));
  if (FAILED(hr)) return failed("CoCreateInstance", hr);
  ComRef<IStream> stream;
  if (FAILED(hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.put()))) return failed("CreateStreamOnHGlobal", hr);
  ComRef<IWICBitmapEncoder> encoder;
  if (FAILED(hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put())))
    return failed("CreateEncoder", hr);
  if (FAILED(hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache))) return failed("Initialize", hr);
  ComRef<IWICBitmapFrameEncode> frame;
  ComRef<IPropertyBag2> options;
  if (FAILED(hr = encoder->CreateNewFrame(frame.put(), options.put()))) return failed("CreateNewFrame", hr);
  if (FAILED(hr = frame->Initialize(options.get()))) return failed("Frame::Initialize", hr);
  if (FAILED(hr = frame->SetSize(UINT(pic.width), UINT(pic.height)))) return failed("SetSize", hr);
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  if (FAILED(hr = frame->SetPixelFormat(&format))) return failed("SetPixelFormat", hr);
  // The encoder may offer another layout; only straight BGRA is written.
  if (!IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) return Error{"PNG 编码失败：不支持 32 位 BGRA"};
  if (FAILED(hr = frame->WritePixels(UINT(pic.height), UINT(stride), UINT(pic.bgra.size()),
                                     const_cast<BYTE*>(pic.bgra.data()))))
    return failed("WritePixels", hr);
  if (FAILED(hr = frame->Commit())) return failed("Frame::Commit", hr);
  if (FAILED(hr = encoder->Commit())) return failed("Commit", hr);
  HGLOBAL mem = nullptr;
  if (FAILED(hr = GetHGlobalFromStream(stream.get(), &mem))) return failed("GetHGlobalFromStream", hr);
  STATSTG st{};
  if (FAILED(hr = stream->Stat(&st, STATFLAG_NONAME))) return failed("Stat", hr);
  // The stream owns `mem` and frees it with itself.
  const auto* p = static_cast<const std::uint8_t*>(GlobalLock(mem));
  if (!p) return Error{"PNG 编码失败：锁定内存失败"};
  std::size_t n = std::min<std::size_t>(std::size_t(st.cbSize.QuadPart), GlobalSize(mem));
  Bytes out(p, p + n);
  GlobalUnlock(mem);
  return out;
}

}  // namespace omb::host::win32

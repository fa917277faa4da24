#pragma once
// PNG and JPEG files into the straight BGRA picture the clipboard takes.
#include "common/bytes.h"
#include "common/result.h"
#include "host/core/platform.h"

namespace omb::clip {

// Largest side a clipboard picture may have.
inline constexpr int kMaxPictureSide = 16384;

// Errors: "图片解码失败：" followed by the decoder's text, or
// "图片尺寸无效或过大" for a side outside 1..kMaxPictureSide.
Result<host::ClipPicture> decodePicture(ByteView file);

}  // namespace omb::clip

#pragma once
// The JSON header of a media message (kind, u32 BE header length, header,
// payload).
#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace omb::viewer {

struct FrameHdr {
  int W = 0, H = 0;    // picture size (frames, H.264 units)
  int SW = 0, SH = 0;  // host screen size
  int CX = 0, CY = 0;
  std::int64_t TS = 0;  // host send time, Unix ms
  int Key = 0;
  std::int64_t Seq = 0, It = 0;
  int X = 0, Y = 0;    // tile position
  int CW = 0, CH = 0;  // canvas size a tile belongs to
  int TW = 0, TH = 0;  // used part of a tile picture
  int Last = 0;        // last tile of a pass
  int PNG = 0;
  int Q = 0, Full = 0;
};

struct ParsedFrame {
  FrameHdr hdr;
  ByteView payload;  // points into the message
};

// Header length must be 1..4096 and fit in the message; framing faults are
// silent, a header that is not a JSON object logs "帧头解析失败 n=...".
std::optional<ParsedFrame> parseHdr(ByteView msg);

}  // namespace omb::viewer

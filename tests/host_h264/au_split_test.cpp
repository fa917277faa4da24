#include "host/h264/au_split.h"

#include <gtest/gtest.h>

namespace omb::h264 {
namespace {
TEST(SpsCodec, ReadsProfileAndLevel) {
  Bytes sps{0, 0, 0, 1, 9, 0xF0, 0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC};
  EXPECT_EQ(spsCodec(sps), "avc1.64001f");
}
}  // namespace
}  // namespace omb::h264

#pragma once
// The blocks Windows programs exchange on the clipboard, built and read
// without the system: text (CF_UNICODETEXT), pictures (CF_DIB), file lists
// (CF_HDROP with its "Preferred DropEffect"). All integers little-endian.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "host/core/platform.h"

namespace omb::clip {

// Text read from the clipboard stops after this many UTF-16 units.
inline constexpr std::size_t kMaxTextUnits = 1u << 20;
// File lists longer than this are not read; paths longer than this many
// units are skipped.
inline constexpr std::size_t kMaxDropFiles = 1000;
inline constexpr std::size_t kMaxPathUnits = 4096;

// UTF-8 to UTF-16 (characters above U+FFFF as surrogate pairs); invalid
// UTF-8 bytes become U+FFFD.
std::u16string utf16From(std::string_view utf8);
// UTF-16 to UTF-8: a high surrogate followed by a low one is one character,
// any other surrogate becomes U+FFFD.
std::string utf8From(std::u16string_view units);

// CF_UNICODETEXT: the text in UTF-16LE and one 0 unit.
Bytes unicodeTextBlock(std::string_view utf8);
// The text of a CF_UNICODETEXT block: the units before the first 0 unit (or
// the end of the block, or kMaxTextUnits), an odd last byte ignored.
std::string textFromUnicodeBlock(ByteView block);

// CF_DIB: a 40-byte BITMAPINFOHEADER (32 bits, no compression, positive
// height) and the rows bottom row first, blue, green, red, alpha. Empty
// when the picture's sides are outside 1..16384 or its pixels do not match.
Bytes dibBlock(const host::ClipPicture& pic);
// The picture of a packed DIB as other programs put it there: a header of 40
// bytes or more (V4, V5), 24 or 32 bits, no compression or the usual bit
// fields, either row order; a colour table is skipped. `pixelOffset` is where
// the rows start when the caller knows it (a BMP file says), else they follow
// the header, masks and colour table. A 32-bit picture whose fourth bytes
// are all 0 is opaque. None for anything else, truncated or over 16384 a side.
std::optional<host::ClipPicture> pictureFromDib(ByteView dib,
                                                std::optional<std::size_t> pixelOffset = std::nullopt);

// CF_HDROP: a DROPFILES header (list at 20, drop point 0,0, not non-client,
// wide) and each path in UTF-16LE ended by a 0 unit, then one more 0 unit.
// Empty for an empty list.
Bytes dropFilesBlock(const std::vector<std::string>& paths);
// The paths of a wide DROPFILES block; empty for a block that is not wide,
// is cut short before its closing 0 unit or holds more than kMaxDropFiles
// paths. Paths over kMaxPathUnits are skipped.
std::vector<std::string> pathsFromDropFiles(ByteView block);

// "Preferred DropEffect": DROPEFFECT_COPY.
Bytes dropEffectCopyBlock();

}  // namespace omb::clip

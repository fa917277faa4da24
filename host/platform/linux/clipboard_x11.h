#pragma once
// The X11 clipboard (the CLIPBOARD selection) as the host's Clipboard.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/core/platform.h"

namespace omb::host::linux_impl {

// Null when the display of $DISPLAY cannot be reached (`*error` says why).
std::unique_ptr<Clipboard> makeX11Clipboard(std::string* error = nullptr);

// File lists as X11 programs exchange them: "text/uri-list" lines and the
// "x-special/gnome-copied-files" form ("copy" then one URI a line).
std::string uriList(const std::vector<std::string>& paths);
std::string gnomeCopiedFiles(const std::vector<std::string>& paths);
// The local paths of either form ("file:" URIs only; comments, "copy" and
// "cut" lines skipped); at most 1000.
std::vector<std::string> pathsFromUris(const std::string& text);

// A BMP file of a straight BGRA picture: 32 bits, rows bottom-up.
Bytes bmpFile(const ClipPicture& pic);
// The picture of an uncompressed 24- or 32-bit BMP file (either row order);
// none for anything else, truncated or over 16384 a side.
std::optional<ClipPicture> pictureFromBmp(ByteView bmp);

}  // namespace omb::host::linux_impl

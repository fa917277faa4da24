#pragma once
// File names on Linux are bytes; JSON text must be UTF-8. Names that are not
// get U+FFFD for each bad byte so a listing is never lost over one name.
#include <string>
#include <string_view>

namespace omb::files {

std::string utf8Text(std::string_view s);

}  // namespace omb::files

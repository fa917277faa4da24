#pragma once
// Names and paths of transferred files: how an incoming name is made safe,
// how a free name is found in a folder, transfer ids, and path cleaning for
// the host's folder browsing.
#include <string>
#include <string_view>

#include "common/unique_path.h"

namespace omb::files {

// The last element of a name sent by the viewer, never a path: "\" counts as a
// separator, a leading drive ("C:") is dropped, ".." becomes "_", NUL becomes
// "_", and nothing usable gives "file".
std::string safeName(std::string_view name);

// The receive folder is used as it is.
using omb::uniquePath;

// n decimal digits, each from one byte of the cryptographic random source.
std::string randomDigits(int n);

// Removes repeated separators and "." and ".." elements ("/a/../b" -> "/b");
// "" cleans to ".".
std::string cleanPath(std::string_view path);

// The folder holding a cleaned path ("/a/b" -> "/a", "/" -> "/").
std::string dirOf(std::string_view cleaned);

// Last element of a path ("/a/b" -> "b", "/" -> "/").
std::string baseOf(std::string_view path);

// folder + "/" + name without doubling the separator.
std::string joinPath(std::string_view folder, std::string_view name);

}  // namespace omb::files

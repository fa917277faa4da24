#pragma once
// A new file for a secret (a publisher's private key): never one that
// exists already, and readable by its owner only.
#include <string>
#include <string_view>

namespace omb::relay {

enum class PrivateFileStatus { written, notCreated, failed };

PrivateFileStatus writeNewPrivateFile(const std::string& path, std::string_view data);

}  // namespace omb::relay

#include "common/release_sign.h"

namespace omb {

// Debian has no Windows build of OpenSSL, and Windows' own crypto has no
// Ed25519: releases are signed and checked on the other builds. (The base64
// helpers are not built here; nothing on this build uses them.)
namespace {
Error unavailable() { return Error{"此版本不支持发布签名（构建时没有 OpenSSL）"}; }
}  // namespace

Result<SigningKeys> generateSigningKeys() { return unavailable(); }
Result<std::string> publicKeyOf(std::string_view) { return unavailable(); }
Result<std::string> signFile(const std::string&, std::string_view) { return unavailable(); }
Result<void> verifyFileSignature(const std::string&, std::string_view, std::string_view) { return unavailable(); }
Result<std::string> md5File(const std::string&) { return unavailable(); }

}  // namespace omb

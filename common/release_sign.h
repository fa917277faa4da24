#pragma once
// Release files signed with Ed25519: the release tool signs, the host checks
// before it runs anything it downloaded. Keys and signatures travel as base64
// text (a public key is its 32 raw bytes; a private key is a PEM file).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"

namespace omb {

std::string base64Encode(ByteView data);
// Standard alphabet with padding; white space around is ignored. None on
// anything else.
std::optional<Bytes> base64Decode(std::string_view text);

// A fresh key pair: the private key as PEM text, the public key as base64.
struct SigningKeys {
  std::string privatePem;
  std::string publicKey;
};
Result<SigningKeys> generateSigningKeys();
// The base64 public key of a PEM private key.
Result<std::string> publicKeyOf(std::string_view privatePem);

// The base64 signature of a file's contents.
Result<std::string> signFile(const std::string& path, std::string_view privatePem);
// Checks `signature` (base64) of the file against `publicKey` (base64).
// The error says what was wrong: no key, no signature, a bad one.
Result<void> verifyFileSignature(const std::string& path, std::string_view signature, std::string_view publicKey);

// MD5 of the file's contents as 32 lower-case hexadecimal digits.
Result<std::string> md5File(const std::string& path);

}  // namespace omb

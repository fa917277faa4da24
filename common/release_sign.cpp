/*
 * Makes Ed25519 key pairs, signs files and checks their signatures with OpenSSL, and computes MD5
 * digests. Signing and checking load the whole file through readWhole, since the algorithm takes
 * its message in one call; md5File streams instead. publicKeyOf and signFile share loadPrivate,
 * which accepts no other key type, and generateSigningKeys and publicKeyOf share rawPublic, so a
 * key has the same public text from either.
 */
#include "common/release_sign.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "common/text.h"

namespace omb {

namespace {

constexpr std::size_t kKeyBytes = 32, kSigBytes = 64;
// Ed25519 signs the whole message at once; releases stay far below this.
constexpr std::uintmax_t kMaxSignedBytes = 1ull << 30;

using PKey = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

Result<Bytes> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Error{fmt::format("打开 {} 失败", path)};
  // The stream opens at its end, so tellg is the size. A failed tellg gives -1, which becomes a
  // huge unsigned value and is refused below as too large.
  auto size = std::uintmax_t(in.tellg());
  if (size > kMaxSignedBytes) return Error{fmt::format("{} 过大", path)};
  Bytes data(size);
  in.seekg(0);
  if (size && !in.read(reinterpret_cast<char*>(data.data()), std::streamsize(size)))
    return Error{fmt::format("读取 {} 失败", path)};
  return data;
}

Result<PKey> loadPrivate(std::string_view pem) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Error{"私钥不是 Ed25519 PEM"};
  return key;
}

Result<std::string> rawPublic(EVP_PKEY* key) {
  std::uint8_t raw[kKeyBytes];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != kKeyBytes) return Error{"读取公钥失败"};
  return base64Encode(ByteView(raw, len));
}

}  // namespace

std::string base64Encode(ByteView data) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends: 32 bytes need 4 * 11 + 1 = 45, and the resize leaves 44.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), int(data.size()));
  out.resize(std::size_t(n));
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  text = trimSpace(text);
  if (text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // '=' may stand only in the last two places, and in the first of them only when another
    // follows: "TQ==" passes, "TQ=a" does not.
    bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!pad && !(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return std::nullopt;
  }
  Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives n = 3, and dropping 2 leaves one
  // byte.
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(std::size_t(n) - pad);
  return out;
}

Result<SigningKeys> generateSigningKeys() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!raw) return Error{"生成密钥失败"};
  PKey key(raw, EVP_PKEY_free);
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Error{"导出私钥失败"};
  char* p = nullptr;
  // p points into the BIO's own memory, with no NUL promised at its end, so the text is copied by
  // length while bio lives.
  long len = BIO_get_mem_data(bio.get(), &p);
  auto pub = rawPublic(key.get());
  if (!pub) return pub.error();
  return SigningKeys{std::string(p, std::size_t(len)), *pub};
}

Result<std::string> publicKeyOf(std::string_view privatePem) {
  auto key = loadPrivate(privatePem);
  if (!key) return key.error();
  return rawPublic(key->get());
}

Result<std::string> signFile(const std::string& path, std::string_view privatePem) {
  auto key = loadPrivate(privatePem);
  if (!key) return key.error();
  auto data = readWhole(path);
  if (!data) return data.error();
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::uint8_t sig[kSigBytes];
  std::size_t len = sizeof sig;
  // The digest is null because Ed25519 does its own hashing; naming one would make the init fail.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, data->data(), data->size()) != 1)
    return Error{"签名失败"};
  return base64Encode(ByteView(sig, len));
}

Result<void> verifyFileSignature(const std::string& path, std::string_view signature, std::string_view publicKey) {
  auto pub = base64Decode(publicKey);
  if (!pub || pub->size() != kKeyBytes) return Error{"未配置有效的发布公钥"};
  // Empty text decodes to zero bytes, not to an error, so this test is what tells a missing
  // signature from a malformed one.
  if (trimSpace(signature).empty()) return Error{"缺少签名"};
  auto sig = base64Decode(signature);
  if (!sig || sig->size() != kSigBytes) return Error{"签名格式不正确"};
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub->data(), pub->size()), EVP_PKEY_free);
  if (!key) return Error{"未配置有效的发布公钥"};
  auto data = readWhole(path);
  if (!data) return data.error();
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return Error{"签名校验初始化失败"};
  // The result is 0 on a mismatch and may be negative on other errors, so only 1 counts as
  // verified.
  if (EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), data->data(), data->size()) != 1)
    return Error{"签名不符"};
  return {};
}

Result<std::string> md5File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{fmt::format("打开 {} 失败", path)};
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return Error{"md5 初始化失败"};
  // The last short read sets failbit but still leaves bytes in gcount: 100000 bytes arrive as
  // 65536, then 34464, and a read of 0 ends the loop.
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf, std::size_t(in.gcount()));
  if (in.bad()) return Error{fmt::format("读取 {} 失败", path)};
  unsigned char dig[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), dig, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", dig[i]);
  return hex;
}

}  // namespace omb

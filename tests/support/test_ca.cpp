/*
 * Builds X.509 certificates in memory with OpenSSL and returns them as PEM text. The root, the
 * certificates it issues and the self-signed ones all go through makeCert, which differs only in
 * the issuer and extensions it is given. Keys and certificates are raw OpenSSL pointers owned by
 * whoever called newKey or makeCert: the root's pair lives as long as the TestCA, a server's pair
 * only until its PEM copies are made.
 */
#include "tests/support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace omb::test {

namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("EVP_EC_gen failed");
  return k;
}

std::string sanText(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ",";
    bool ip = n.find_first_not_of("0123456789.:") == std::string::npos;
    out += (ip ? "IP:" : "DNS:") + n;
  }
  return out;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets OpenSSL see the issuer and subject while it parses the value; for a
  // self-signed certificate both are the same object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// `issuer`/`issuerKey` null: self-signed.
X509* makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, Validity v,
               const std::vector<std::string>& names, bool ca) {
  X509* c = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  unsigned char serial[8];
  // A random 64-bit serial keeps certificates of the same issuer apart.
  RAND_bytes(serial, sizeof serial);
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c), v.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(c), v.notAfter);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // The subject must be filled in before this, because a self-signed certificate copies it as its
  // issuer.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c, key);
  X509* signer = issuer ? issuer : c;
  if (ca) {
    addExt(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, signer, NID_basic_constraints, "CA:FALSE");
    addExt(c, signer, NID_ext_key_usage, "serverAuth");
  }
  if (!names.empty()) addExt(c, signer, NID_subject_alt_name, sanText(names));
  // Signing comes last, since the signature covers every field and extension set above.
  X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256());
  return c;
}

std::string certPem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own buffer, so it is copied before BIO_free.
  std::string out(data, std::size_t(n));
  BIO_free(b);
  return out;
}

std::string keyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, std::size_t(n));
  BIO_free(b);
  return out;
}

}  // namespace

TestCA::TestCA(const std::string& name) : key_(newKey()) {
  // The root is valid for 30 days, well past the one-day default of the certificates it signs.
  cert_ = makeCert(name, key_, nullptr, nullptr, Validity{-3600, 30 * 86400}, {}, true);
}

TestCA::~TestCA() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::string TestCA::pem() const { return certPem(cert_); }

TestCert TestCA::issue(const std::vector<std::string>& names, Validity v) const {
  EVP_PKEY* k = newKey();
  // The first name doubles as the common name; an empty list gives "server" and no alternative
  // names.
  X509* c = makeCert(names.empty() ? "server" : names.front(), k, cert_, key_, v, names, false);
  TestCert out{certPem(c), keyPem(k)};
  X509_free(c);
  EVP_PKEY_free(k);
  return out;
}

TestCert selfSigned(const std::vector<std::string>& names) {
  EVP_PKEY* k = newKey();
  X509* c = makeCert(names.empty() ? "server" : names.front(), k, nullptr, nullptr, Validity{}, names, false);
  TestCert out{certPem(c), keyPem(k)};
  X509_free(c);
  EVP_PKEY_free(k);
  return out;
}

std::string pemDigestHex(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  // Text that does not parse as a certificate gives an empty string.
  if (!c) return {};
  unsigned char d[32];
  unsigned len = 0;
  X509_digest(c, EVP_sha256(), d, &len);
  X509_free(c);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: a byte 0xa7 becomes "a7", and the 32 bytes become 64 characters.
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

}  // namespace omb::test

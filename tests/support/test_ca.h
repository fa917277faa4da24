#pragma once
// A certificate authority made at test time (OpenSSL, P-256 keys), and the
// server certificates it or nobody signs, as PEM text.
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace omb::test {

struct TestCert {
  std::string certPem;
  std::string keyPem;
};

struct Validity {
  long notBefore = -3600;  // seconds from now
  long notAfter = 86400;
};

class TestCA {
 public:
  explicit TestCA(const std::string& name = "Test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  std::string pem() const;
  // A server certificate for `names` ("localhost", "127.0.0.1": DNS or IP
  // subject alternative names).
  TestCert issue(const std::vector<std::string>& names, Validity v = {}) const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// A server certificate signed by its own key.
TestCert selfSigned(const std::vector<std::string>& names);
// Lower-case hex SHA-256 of the certificate's DER form.
std::string pemDigestHex(const std::string& certPem);

}  // namespace omb::test

// A self-signed certificate for the TLS servers of tests that need no CA of
// their own: made in memory with its key, handed to OpenSSL as it is or
// written as PEM files. Builds on Linux and Windows.
#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <memory>

namespace vorlo::test {

// A certificate for localhost and 127.0.0.1, valid for an hour from now,
// signed by its own P-256 key.
class TestCertificate {
 public:
  TestCertificate();
  X509* certificate() const { return certificate_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  // Writes the certificate to `cert` and the key to `key` as PEM; false
  // when either cannot be written.
  bool write(const std::filesystem::path& cert,
             const std::filesystem::path& key) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
    void operator()(X509* certificate) const;
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::unique_ptr<X509, Free> certificate_;
};

}  // namespace vorlo::test

// The extra CA file with OpenSSL: its certificates are added to the store of
// each TLS context through CURLOPT_SSL_CTX_FUNCTION, so libcurl's own CA
// bundle (CURLOPT_CAINFO, left at its default) stays in use beside them.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "common/format.h"
#include "installer/curl_trust.h"

namespace vorlo {
namespace {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Certificate = std::unique_ptr<X509, X509Deleter>;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// The certificates of the PEM file at `path`; an error when the file cannot
// be read or holds none.
Result<std::vector<Certificate>> readCertificates(const std::string& path) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return fail(errorf("CA file \"%s\" cannot be read", {path}));
  std::vector<Certificate> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(cert);
  }
  ERR_clear_error();  // the read that ends the loop leaves an error queued
  if (certs.empty()) {
    return fail(errorf("CA file \"%s\" holds no certificate", {path}));
  }
  return certs;
}

class OpenSslTrust final : public ExtraCaTrust {
 public:
  explicit OpenSslTrust(std::string caFile) : caFile_(std::move(caFile)) {}

  Status apply(CURL* handle) override {
    if (caFile_.empty()) return {};
    auto certs = readCertificates(caFile_);
    if (!certs) return fail(certs.error());
    certs_ = std::move(*certs);
    if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &addExtraCa) !=
            CURLE_OK ||
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this) != CURLE_OK) {
      return fail("setting up libcurl: the extra CA file cannot be used");
    }
    return {};
  }

 private:
  // Adds the extra CA certificates to the store of a new TLS context.
  static CURLcode addExtraCa(CURL*, void* sslContext, void* user) {
    const auto& self = *static_cast<const OpenSslTrust*>(user);
    X509_STORE* store =
        SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    for (const Certificate& cert : self.certs_) {
      // A certificate already in the store is accepted as it is.
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        ERR_clear_error();
        return CURLE_SSL_CACERT_BADFILE;
      }
    }
    return CURLE_OK;
  }

  std::string caFile_;
  std::vector<Certificate> certs_;
};

}  // namespace

std::unique_ptr<ExtraCaTrust> newExtraCaTrust(std::string caFile) {
  return std::make_unique<OpenSslTrust>(std::move(caFile));
}

}  // namespace vorlo

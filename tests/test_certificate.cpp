#include "test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "platform/platform.h"

namespace vorlo::test {
namespace {

// Opens `path` for writing, runs `writer` on it and closes it: true when
// every step succeeded.
template <typename Writer>
bool writePem(const std::filesystem::path& path, Writer writer) {
  FILE* file = std::fopen(platform::pathToUtf8(path).c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = writer(file) == 1;
  return std::fclose(file) == 0 && written;
}

}  // namespace

void TestCertificate::Free::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

void TestCertificate::Free::operator()(X509* certificate) const {
  X509_free(certificate);
}

TestCertificate::TestCertificate()
    : key_(EVP_EC_gen("P-256")), certificate_(X509_new()) {
  X509* made = certificate_.get();
  X509_set_version(made, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(made), 1);
  X509_gmtime_adj(X509_getm_notBefore(made), 0);
  X509_gmtime_adj(X509_getm_notAfter(made), 3600);
  X509_NAME* name = X509_get_subject_name(made);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(made, name);
  X509_EXTENSION* names =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                          const_cast<char*>("DNS:localhost,IP:127.0.0.1"));
  X509_add_ext(made, names, -1);
  X509_EXTENSION_free(names);
  X509_set_pubkey(made, key_.get());
  X509_sign(made, key_.get(), EVP_sha256());
}

bool TestCertificate::write(const std::filesystem::path& cert,
                            const std::filesystem::path& key) const {
  return writePem(cert,
                  [&](FILE* file) {
                    return PEM_write_X509(file, certificate_.get());
                  }) &&
         writePem(key, [&](FILE* file) {
           return PEM_write_PrivateKey(file, key_.get(), nullptr, nullptr, 0,
                                       nullptr, nullptr);
         });
}

}  // namespace vorlo::test

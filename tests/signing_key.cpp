#include "signing_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "test_support.h"

namespace vorlo::test {

namespace fs = std::filesystem;

SigningKey::SigningKey()
    : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
  if (!key_) throw std::runtime_error("cannot make an Ed25519 key");
}

SigningKey::SigningKey(const fs::path& privatePem) {
  const std::string pem = readFile(privatePem);
  const std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  key_.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr),
             &EVP_PKEY_free);
  if (!key_) throw std::runtime_error("cannot read " + privatePem.string());
}

std::string SigningKey::publicPem() const {
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()),
                                                      &BIO_free);
  PEM_write_bio_PUBKEY(out.get(), key_.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string SigningKey::sign(const std::string& data) const {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr,
                         key_.get()) != 1 ||
      EVP_DigestSign(context.get(),
                     reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  signature.resize(size);
  return signature;
}

void SigningKey::signBuild(const fs::path& directory) const {
  writeFile(directory / "manifest.json.sig",
            sign(readFile(directory / "manifest.json")));
}

}  // namespace vorlo::test

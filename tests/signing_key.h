// A release's signing key made for tests: an Ed25519 key pair that signs
// the manifests of builds. Builds on Linux and Windows.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

struct evp_pkey_st;

namespace vorlo::test {

// An Ed25519 key pair that signs builds as a release would.
class SigningKey {
 public:
  // A fresh key pair.
  SigningKey();
  // The key pair of a PEM private key file.
  explicit SigningKey(const std::filesystem::path& privatePem);
  std::string publicPem() const;
  // The raw 64-byte signature of `data`.
  std::string sign(const std::string& data) const;
  // Writes the signature of <directory>/manifest.json beside it.
  void signBuild(const std::filesystem::path& directory) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace vorlo::test

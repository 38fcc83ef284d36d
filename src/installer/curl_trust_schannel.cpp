// The extra CA file with Schannel (see curl_trust.h): libcurl reads it
// itself (CURLOPT_CAINFO) and then trusts its certificates alone.
#include <fstream>
#include <memory>
#include <string>

#include "common/format.h"
#include "installer/curl_trust.h"

namespace vorlo {
namespace {

class SchannelTrust final : public ExtraCaTrust {
 public:
  explicit SchannelTrust(std::string caFile) : caFile_(std::move(caFile)) {}

  Status apply(CURL* handle) override {
    // On Windows revocation checking is on; a CA without revocation lists
    // would otherwise fail every connection.
    if (curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS,
                         static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)) !=
        CURLE_OK) {
      return fail("setting up libcurl: revocation checks cannot be set");
    }
    if (caFile_.empty()) return {};
    std::ifstream file(caFile_, std::ios::binary);
    if (!file.is_open()) {
      return fail(errorf("CA file \"%s\" cannot be read", {caFile_}));
    }
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return fail(errorf("CA file \"%s\" holds no certificate", {caFile_}));
    }
    if (curl_easy_setopt(handle, CURLOPT_CAINFO, caFile_.c_str()) != CURLE_OK) {
      return fail("setting up libcurl: the extra CA file cannot be used");
    }
    return {};
  }

 private:
  std::string caFile_;
};

}  // namespace

std::unique_ptr<ExtraCaTrust> newExtraCaTrust(std::string caFile) {
  return std::make_unique<SchannelTrust>(std::move(caFile));
}

}  // namespace vorlo

// Trust in the installer's extra CA file, set up on the libcurl handle the
// way libcurl's TLS library needs it; CMake compiles the file that fits.
//
// - OpenSSL (curl_trust_openssl.cpp): the certificates are added to the
//   store of each TLS context, beside the system's roots.
// - Schannel (curl_trust_schannel.cpp, Windows): the file, when given,
//   replaces the Windows store for the installer connection (right for test
//   builds; production builds give none, and the Windows store decides).
//   Revocation is checked on a best-effort basis, so a private CA without
//   revocation lists still verifies.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "common/error.h"

namespace vorlo {

class ExtraCaTrust {
 public:
  virtual ~ExtraCaTrust() = default;
  // Sets up `handle` before its first connection. The object must outlive
  // the handle's transfers. Fails when the CA file cannot be read or holds
  // no certificate.
  virtual Status apply(CURL* handle) = 0;
};

// The trust of `caFile`; an empty name trusts the system's roots alone.
std::unique_ptr<ExtraCaTrust> newExtraCaTrust(std::string caFile);

}  // namespace vorlo

// The installer client's transport over libcurl.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "installer/http_transport.h"

namespace vorlo {

// Settings of the libcurl transport.
struct TransportSettings {
  std::chrono::seconds timeout{180};
  std::string extraCaFile;  // PEM CA file trusted besides the system roots
};

// The libcurl transport: one connection-reusing handle for the run.
std::unique_ptr<HttpTransport> newCurlTransport(
    const TransportSettings& settings);

}  // namespace vorlo

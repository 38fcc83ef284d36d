// The libcurl helpers that the HTTP file opener and the installer client's
// transport share: an owner of an easy handle, the one-time global set-up,
// and the text of a failure.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace vorlo {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// An easy handle, cleaned up when its owner goes.
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// libcurl's global set-up, done once on first use; its result.
CURLcode curlGlobalInit();

// A new easy handle after the global set-up; empty when libcurl cannot make
// one.
CurlHandle newCurlHandle();

// The text of a libcurl failure: the handle's detailed message (its
// CURLOPT_ERRORBUFFER) when it holds one, else libcurl's text for `code`.
std::string curlErrorText(CURLcode code, const char* detail = nullptr);

}  // namespace vorlo

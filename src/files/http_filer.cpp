// Files behind HTTP addresses: downloaded whole with one GET through libcurl
// when opened, then served from memory by a bufferCloser.

#include "files/http_filer.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "common/format.h"
#include "files/curl_easy.h"
#include "files/redact.h"

namespace vorlo {

namespace {

constexpr long kMaxRedirects = 10;

// What the transfer received: the body of the last response.
struct Download {
  std::string body;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count,
                       void* target) {
  static_cast<Download*>(target)->body.append(data, size * count);
  return size * count;
}

// Failures that happen while the body of a response that did come is read.
bool isBodyFailure(CURLcode code) {
  switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

bool hasHttpScheme(std::string_view address) {
  return address.starts_with("http://") || address.starts_with("https://");
}

}  // namespace

Result<std::unique_ptr<uniFile>> httpFiler(const uniFilerInput& input) {
  // Addresses in error texts never show a password.
  const std::string shown = "GET \"" + redactFor(input, input.fileName) + "\"";
  if (!hasHttpScheme(input.fileName)) {
    return std::unexpected(errorf("downloading file, error: %s",
                                  {shown + ": unsupported protocol scheme"}));
  }
  CurlHandle curl = newCurlHandle();
  if (!curl) {
    return std::unexpected(errorf("downloading file, error: %s",
                                  {shown + ": cannot start the HTTP client"}));
  }
  Download download;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  // The proxy comes from the environment and certificates are verified,
  // as libcurl does by default; no time limit is set.
  const bool configured =
      curl_easy_setopt(c, CURLOPT_URL, input.fileName.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") ==
          CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &download) == CURLE_OK;
  if (!configured) {
    return std::unexpected(errorf("downloading file, error: %s",
                                  {shown + ": cannot set up the HTTP client"}));
  }
  const CURLcode result = curl_easy_perform(c);
  if (result != CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const std::string text =
        redactFor(input, shown + ": " + curlErrorText(result, detail));
    if (status != 0 && isBodyFailure(result)) {
      return std::unexpected(
          errorf("reading from HTTP body, error: %s", {text}));
    }
    return std::unexpected(errorf("downloading file, error: %s", {text}));
  }
  return std::make_unique<bufferCloser>(std::move(download.body));
}

}  // namespace vorlo

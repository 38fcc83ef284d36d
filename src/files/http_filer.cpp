// Files behind HTTP addresses: downloaded whole with one GET through libcurl
// when opened, then served from memory by a bufferCloser.

#include "files/http_filer.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "common/format.h"
#include "files/curl_easy.h"
#include "files/messages.h"
#include "files/redact.h"

namespace vorlo {

namespace {

constexpr long kMaxRedirects = 10;

// What the transfer received: the body of the last response, and what the
// limits of the transfer saw.
struct Download {
  explicit Download(const httpLimits& l) : limits(l) {}
  std::chrono::steady_clock::time_point now() const {
    return limits.clock.get().monotonic();
  }

  const httpLimits& limits;
  std::string body;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point lastData;
  bool tooLarge = false;
  bool stalled = false;
  bool overTime = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count,
                       void* target) {
  auto& download = *static_cast<Download*>(target);
  const std::size_t n = size * count;
  download.lastData = download.now();
  std::string& body = download.body;
  if (n > download.limits.maxBody - body.size()) {
    download.tooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  // Grow as usual, but never beyond the limit.
  if (body.size() + n > body.capacity()) {
    body.reserve(std::min(std::max(body.capacity() * 2, body.size() + n),
                          download.limits.maxBody));
  }
  body.append(data, n);
  return n;
}

std::size_t noteHeader(char*, std::size_t size, std::size_t count,
                       void* target) {
  auto& download = *static_cast<Download*>(target);
  download.lastData = download.now();
  return size * count;
}

// Called by libcurl at least once a second: ends a transfer that has
// received nothing for the stall limit, or has run for its total limit.
int checkStall(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& download = *static_cast<Download*>(target);
  const auto now = download.now();
  if (now - download.lastData >= download.limits.stall) {
    download.stalled = true;
    return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  if (download.limits.total.count() > 0 &&
      now - download.started >= download.limits.total) {
    download.overTime = true;
    return 1;
  }
  return 0;
}

// "256 MiB" for whole mebibytes, else the number of bytes.
std::string sizeText(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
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

Result<std::unique_ptr<uniFile>> httpFiler(const uniFilerInput& input,
                                           const httpLimits& limits) {
  // Addresses in error texts never show a password.
  const std::string shown = "GET \"" + redactFor(input, input.fileName) + "\"";
  if (!hasHttpScheme(input.fileName)) {
    return std::unexpected(errorf(kDownloadingFileError,
                                  {shown + ": unsupported protocol scheme"}));
  }
  CurlHandle curl = newCurlHandle();
  if (!curl) {
    return std::unexpected(errorf(kDownloadingFileError,
                                  {shown + ": cannot start the HTTP client"}));
  }
  Download download(limits);
  download.started = download.now();
  download.lastData = download.started;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  // The proxy comes from the environment and certificates are verified,
  // as libcurl does by default. A silence is limited (the connection, with
  // its TLS handshake, included), and the whole transfer when asked.
  const long stallSeconds = static_cast<long>(limits.stall.count());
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
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &download) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, noteHeader) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HEADERDATA, &download) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, checkStall) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &download) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::max(stallSeconds, 1L)) ==
          CURLE_OK;
  if (!configured) {
    return std::unexpected(errorf(kDownloadingFileError,
                                  {shown + ": cannot set up the HTTP client"}));
  }
  const CURLcode result = curl_easy_perform(c);
  if (download.tooLarge) {
    return std::unexpected(errorf(
        kDownloadingFileError,
        {shown + ": the file is larger than " + sizeText(limits.maxBody)}));
  }
  if (download.stalled || result == CURLE_OPERATION_TIMEDOUT) {
    return std::unexpected(errorf(
        kDownloadingFileError, {shown + ": no data received for " +
                                std::to_string(limits.stall.count()) + " s"}));
  }
  if (download.overTime) {
    return std::unexpected(errorf(
        kDownloadingFileError, {shown + ": not received whole within " +
                                std::to_string(limits.total.count()) + " s"}));
  }
  if (result != CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const std::string text =
        redactFor(input, shown + ": " + curlErrorText(result, detail));
    if (status != 0 && isBodyFailure(result)) {
      return std::unexpected(errorf(kReadingHttpBodyError, {text}));
    }
    return std::unexpected(errorf(kDownloadingFileError, {text}));
  }
  if (limits.successOnly) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      return std::unexpected(
          errorf(kDownloadingFileError,
                 {shown + ": HTTP status " + std::to_string(status)}));
    }
  }
  return std::make_unique<bufferCloser>(std::move(download.body));
}

}  // namespace vorlo

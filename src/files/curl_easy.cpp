/*
 * Creates libcurl easy handles and words libcurl failures.
 */
#include "files/curl_easy.h"

namespace vorlo {

CURLcode curlGlobalInit() {
  // Initialised once even when threads race; a failure is kept, not retried.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

CurlHandle newCurlHandle() {
  if (curlGlobalInit() != CURLE_OK) return nullptr;
  return CurlHandle(curl_easy_init());
}

std::string curlErrorText(CURLcode code, const char* detail) {
  if (detail != nullptr && detail[0] != '\0') return detail;
  return curl_easy_strerror(code);
}

}  // namespace vorlo

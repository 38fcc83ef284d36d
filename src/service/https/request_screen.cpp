#include "service/https/request_screen.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/format.h"
#include "service/https/address_text.h"

namespace vorlo::service {
namespace {

// ASCII only and independent of the locale; bytes outside A to Z pass unchanged.
char lowered(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameText(std::string_view a, std::string_view b) {
  // The size comparison must come first, because std::equal reads as many characters of b as a
  // has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return lowered(x) == lowered(y); });
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The value of the header `name`; nullopt when the head has none.
std::optional<std::string_view> header(const RequestHead& head,
                                       std::string_view name) {
  for (const auto& [key, value] : head.headers) {
    // The first match wins. The view points into head, so it is valid only as long as head is.
    if (sameText(key, name)) return value;
  }
  return std::nullopt;
}

// The name and, when given, the port text of a Host value: "name",
// "name:port", "[v6]" or "[v6]:port". Nullopt when it has none of these
// forms.
struct HostParts {
  // Both parts are views into the text given to splitHost.
  std::string_view name;
  std::optional<std::string_view> port;
};
std::optional<HostParts> splitHost(std::string_view host) {
  std::string_view rest;
  HostParts parts;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:7777" has its bracket at 4, so the name is "::1" and the rest ":7777".
    parts.name = host.substr(1, close - 1);
    rest = host.substr(close + 1);
  } else {
    // An IPv6 address without brackets is cut at its first colon: "::1" gives an empty name and
    // the port text ":1", which answersTo then rejects.
    const auto colon = host.find(':');
    parts.name = host.substr(0, colon);
    rest = colon == std::string_view::npos ? "" : host.substr(colon);
  }
  if (rest.empty()) return parts;
  // Only a port may follow the bracket, so "[::1]x" has no valid form.
  if (!rest.starts_with(':')) return std::nullopt;
  parts.port = rest.substr(1);
  return parts;
}

std::string asText(const ASN1_STRING* text) {
  // The length is passed explicitly, so a zero byte inside a certificate name stays part of it and
  // cannot shorten it to another name.
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
          static_cast<std::size_t>(ASN1_STRING_length(text))};
}

}  // namespace

bool isJsonContentType(std::string_view contentType) {
  // "application/json; charset=utf-8" is cut at the semicolon. Without one, find returns npos and
  // the whole value is compared.
  return sameText(trimmed(contentType.substr(0, contentType.find(';'))),
                  "application/json");
}

RequestScreen::RequestScreen(std::vector<std::string> names, int port,
                             HeadLimits limits)
    : names_(std::move(names)), port_(port), limits_(limits) {}

bool RequestScreen::answersTo(std::string_view host) const {
  const auto parts = splitHost(trimmed(host));
  if (!parts) return false;
  std::string_view name = parts->name;
  if (parts->port) {
    const std::string_view port = *parts->port;
    int number = -1;
    const auto [end, error] =
        std::from_chars(port.data(), port.data() + port.size(), number);
    // The whole port text must be one number equal to port_. With port 7777, "7777x" stops before
    // its end and "name:" leaves no digits; both are refused. A Host without a port skips this
    // check.
    if (port.empty() || error != std::errc{} ||
        end != port.data() + port.size() || number != port_) {
      return false;
    }
  }
  // A fully qualified name may end in a dot.
  if (name.ends_with('.')) name.remove_suffix(1);
  // An empty name never matches, even if names_ holds an empty entry.
  return !name.empty() &&
         std::any_of(names_.begin(), names_.end(),
                     [name](const auto& own) { return sameText(own, name); });
}

std::optional<Refusal> RequestScreen::refusal(const RequestHead& head) const {
  std::size_t headerBytes = 0;
  for (const auto& [key, value] : head.headers) {
    headerBytes += key.size() + value.size();
  }
  // Size comes first, before headers are searched by name. Exactly 64 headers or 16384 bytes still
  // pass under the default limits; separators and line ends are not counted.
  if (head.headers.size() > limits_.maxHeaders ||
      headerBytes > limits_.maxHeaderBytes) {
    return Refusal{431, errorf("a request may carry at most %s headers of %s "
                               "bytes together",
                               {std::to_string(limits_.maxHeaders),
                                std::to_string(limits_.maxHeaderBytes)})
                            .message()};
  }
  const auto fetchSite = header(head, "Sec-Fetch-Site");
  // Any Origin refuses, whatever its value, even an empty one. A missing Sec-Fetch-Site is
  // accepted, since programs other than browsers normally send none.
  if (header(head, "Origin") ||
      (fetchSite && !sameText(trimmed(*fetchSite), "none"))) {
    return Refusal{403, "requests of web pages are not served"};
  }
  const auto host = header(head, "Host");
  if (!host || !answersTo(*host)) {
    return Refusal{421, "the request does not name this service as its Host"};
  }
  if (head.method == "POST" &&
      !isJsonContentType(header(head, "Content-Type").value_or(""))) {
    return Refusal{415, "the request body must be application/json"};
  }
  return std::nullopt;
}

Result<std::vector<std::string>> certificateNames(
    const std::filesystem::path& certFile) {
  // Read through the standard library, which opens a path by its wide form
  // where the system's paths are wide.
  std::ifstream file(certFile, std::ios::binary);
  if (!file) return fail(errorf("cannot open %s", {certFile.string()}));
  const std::string pem{std::istreambuf_iterator<char>(file),
                        std::istreambuf_iterator<char>()};
  const std::unique_ptr<BIO, int (*)(BIO*)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  const std::unique_ptr<X509, void (*)(X509*)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr,
      &X509_free);
  if (!cert) {
    return fail(errorf("%s holds no PEM certificate", {certFile.string()}));
  }
  std::vector<std::string> names;
  const std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> alternatives(
      static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)),
      &GENERAL_NAMES_free);
  for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives.get());
       ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives.get(), i);
    if (name->type == GEN_DNS) {
      names.push_back(asText(name->d.dNSName));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* address = name->d.iPAddress;
      if (auto text = addressText(
              {ASN1_STRING_get0_data(address),
               static_cast<std::size_t>(ASN1_STRING_length(address))})) {
        names.push_back(*text);
      }
    }
  }
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  const int common = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (common >= 0) {
    names.push_back(
        asText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, common))));
  }
  return names;
}

}  // namespace vorlo::service

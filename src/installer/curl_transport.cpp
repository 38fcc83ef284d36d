// The libcurl transport of the installer client.
//
// One easy handle lives as long as the transport, so a connection that a
// reply leaves open carries the next request. The handle is set up once with
// the installer's settings: one overall time limit, certificate and host
// verification against the system's roots plus an optional extra CA file, no
// proxy, HTTP/1.1, gzip, at most ten redirects, no cookies.
//
// How the extra CA file is trusted depends on libcurl's TLS library (see
// curl_trust.h).
#include "installer/curl_transport.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/format.h"
#include "files/curl_easy.h"
#include "installer/curl_trust.h"

namespace vorlo {
namespace {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

Error curlError(std::string_view what, CURLcode code) {
  return errorf("%s: %s", {what, curlErrorText(code)});
}

// A header list of `lines`, or nullptr when libcurl cannot make one.
HeaderList makeHeaders(std::initializer_list<const char*> lines) {
  curl_slist* list = nullptr;
  for (const char* line : lines) {
    curl_slist* grown = curl_slist_append(list, line);
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = grown;
  }
  return HeaderList(list);
}

// What the headers of the replies showed; a reply status counts as known
// once a final reply's header block is complete.
struct HeaderState {
  long status = 0;
  bool complete = false;
  bool location = false;

  // True when the last complete header block is that of a final reply (not
  // an interim one, not a redirect that was being followed).
  bool finalStatusKnown() const {
    if (!complete || status < 200) return false;
    const bool redirect = status == 301 || status == 302 || status == 303 ||
                          status == 307 || status == 308;
    return !(redirect && location);
  }
};

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count,
                     void* user) {
  const std::size_t length = size * count;
  auto& state = *static_cast<HeaderState*>(user);
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    state = HeaderState{};
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      for (std::size_t i = space + 1;
           i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      state.status = status;
    }
  } else if (line == "\r\n" || line == "\n") {
    state.complete = true;
  } else if (startsWithIgnoringCase(line, "location:")) {
    state.location = true;
  }
  return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count,
                   void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(TransportSettings settings)
      : settings_(std::move(settings)) {
    errorBuffer_[0] = '\0';
    setup_ = setUp();
  }

  Result<HttpReply> exchange(std::string_view method, const std::string& url,
                             const std::string& body) override {
    const bool get = method == "GET";
    // The failure of an exchange names the method, the address and the
    // reason.
    const auto failure = [&](std::string_view reason) {
      return fail(errorf("%s \"%s\": %s", {get ? "Get" : "Post", url, reason}));
    };
    if (!setup_) return failure(setup_.error().message());
    if (auto ready = loadExtraCa(); !ready) {
      return failure(ready.error().message());
    }
    if (auto prepared = prepare(get, url, body); !prepared) {
      return failure(prepared.error().message());
    }

    HttpReply reply;
    HeaderState headers;
    errorBuffer_[0] = '\0';
    CURL* h = handle_.get();
    if (auto set = setAll({
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body),
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers),
        });
        !set) {
      return failure(set.error().message());
    }
    const CURLcode code = curl_easy_perform(h);
    // Nothing of this exchange may stay pointed at from the handle.
    (void)curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    (void)curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    (void)curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                           static_cast<const char*>(nullptr));

    if (code == CURLE_OK) {
      long status = 0;
      if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
        return failure("the reply status cannot be read");
      }
      reply.status = status;
      return reply;
    }
    // A failure while the body of the final reply was read (time limit,
    // broken connection, bad compression) leaves the reply with what had
    // arrived; its reader then judges the body.
    if (headers.finalStatusKnown()) {
      reply.status = headers.status;
      return reply;
    }
    return failure(curlErrorText(code, errorBuffer_));
  }

 private:
  // Fails with the first setting that libcurl refused.
  static Status setAll(std::initializer_list<CURLcode> codes) {
    for (const CURLcode code : codes) {
      if (code != CURLE_OK) return fail(curlError("setting up libcurl", code));
    }
    return {};
  }

  // The settings that stay the same for every request of the run.
  Status setUp() {
    if (const CURLcode code = curlGlobalInit(); code != CURLE_OK) {
      return fail(curlError("initialising libcurl", code));
    }
    handle_.reset(curl_easy_init());
    if (!handle_) return fail(Error("libcurl cannot make a handle"));
    postHeaders_ = makeHeaders({"Content-Type: application/json", "Expect:"});
    if (!postHeaders_) return fail(Error("libcurl cannot make a header list"));

    CURL* h = handle_.get();
    const auto timeoutMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(settings_.timeout)
            .count();
    return setAll({
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_),
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody),
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader),
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs)),
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L),
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L),
        curl_easy_setopt(h, CURLOPT_PROXY, ""),
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*"),
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                         static_cast<long>(CURL_HTTP_VERSION_1_1)),
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip"),
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L),
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L),
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
    });
  }

  // The settings of one request.
  Status prepare(bool get, const std::string& url, const std::string& body) {
    CURL* h = handle_.get();
    if (get) {
      return setAll({
          curl_easy_setopt(h, CURLOPT_URL, url.c_str()),
          curl_easy_setopt(h, CURLOPT_HTTPGET, 1L),
          curl_easy_setopt(h, CURLOPT_HTTPHEADER,
                           static_cast<curl_slist*>(nullptr)),
      });
    }
    // The length is given in advance, so the body goes out with a
    // Content-Length header rather than in chunks.
    return setAll({
        curl_easy_setopt(h, CURLOPT_URL, url.c_str()),
        curl_easy_setopt(h, CURLOPT_POST, 1L),
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body.size())),
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()),
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, postHeaders_.get()),
    });
  }

  // Sets up the trust of the extra CA file once, before the first
  // connection.
  Status loadExtraCa() {
    if (trust_) return {};
    auto trust = newExtraCaTrust(settings_.extraCaFile);
    if (auto applied = trust->apply(handle_.get()); !applied) return applied;
    trust_ = std::move(trust);
    return {};
  }

  TransportSettings settings_;
  CurlHandle handle_;
  HeaderList postHeaders_;
  std::unique_ptr<ExtraCaTrust> trust_;
  char errorBuffer_[CURL_ERROR_SIZE];
  Status setup_;
};

}  // namespace

std::unique_ptr<HttpTransport> newCurlTransport(
    const TransportSettings& settings) {
  return std::make_unique<CurlTransport>(settings);
}

}  // namespace vorlo

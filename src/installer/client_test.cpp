/*
 * Runs the installer client over the real curl transport against a local HTTPS server and checks
 * both what it sends and what it makes of the replies. A test sets the reply for a path first,
 * then calls the client, and afterwards reads the requests the server saw, the run log's entries
 * and the pauses asked of the clock. The fixture holds all of these for one test, and further
 * clients made by it share its log and clock. The cases cover request format, reply handling,
 * redirects, certificates and unreachable servers.
 */
#include "installer/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "https_server.h"
#include "installer/curl_transport.h"
#include "log_capture.h"
#include "pki.h"
#include "test_support.h"

namespace vorlo {
namespace {

using test::ManualClock;

using test::HttpsServer;
using test::ServerReply;
using test::ServerRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A successful reply with neither a message nor a data block. That is enough for most actions but
// an error for "config/get", and it gives an empty entry when the installer is asked to update.
constexpr const char* kEnvelope =
    R"({"httpCode":200,"dateTime":"2022-08-30T10:25:00Z","status":"OK"})";

// The names of the headers of `request`, in lower case.
std::set<std::string> headerNames(const ServerRequest& request) {
  // A set, because the order in which headers are sent does not matter. Names are put in lower
  // case since HTTP does not distinguish case in them.
  std::set<std::string> names;
  for (const auto& [key, value] : request.headers) {
    std::string name = key;
    for (char& c : name) c = static_cast<char>(std::tolower(c));
    names.insert(name);
  }
  return names;
}

// Members are destroyed in reverse order, and the order below relies on it: the client goes before
// the log and clock it refers to, and the log before the entries its recorder writes to.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    log_.addLogger(std::make_unique<test::EntryRecorder>(*entries_, true));
    // Made in the body of the constructor, when the server, log and clock all exist.
    client_ = makeClient(server_.url("/api/v1/"));
  }

  // A client over the real transport that trusts the test CA (or
  // `extraCaFile`).
  std::unique_ptr<instClient> makeClient(
      const std::string& baseUrl,
      std::string extraCaFile = test::testPki().caCert.string()) {
    // Only the CA file differs from the default settings. An empty path means no extra CA, which
    // the certificate test uses.
    TransportSettings settings;
    settings.extraCaFile = std::move(extraCaFile);
    return std::make_unique<instClient>(newCurlTransport(settings), log_,
                                        waiter_, baseUrl);
  }

  // Declared first so that it goes last, after the clients.
  HttpsServer server_;
  std::shared_ptr<std::vector<std::string>> entries_ =
      std::make_shared<std::vector<std::string>>();
  logger log_;
  ManualClock waiter_;
  std::unique_ptr<instClient> client_;
};

TEST_F(ClientTest, ActionPostsTheRequestAsJsonWithALength) {
  server_.reply("/api/v1/config/save", {200, kEnvelope});
  // The name holds the characters that the JSON writer escapes. They must be escaped in the body
  // but stand as they are in the log entry.
  const Integration svc{"svc<&>", "", "", "v1.0.0", "C:\\svc", ""};
  // Large enough that libcurl would ask for "Expect: 100-continue".
  const std::string config =
      "{\"pad\":\"" + std::string(1536 * 1024, 'x') + "\",\"url\":\"a?b&c\"}";

  // Only the first argument is sent, as the configuration. The second must leave no trace in the
  // body.
  auto response = client_->doAction("config/save", svc, {config, "ignored"});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->Status, "OK");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const ServerRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/config/save");
  EXPECT_EQ(r.version, "HTTP/1.1");
  // The expected body comes from the same writer the client uses, so this alone would not notice a
  // mistake in the writer. The two checks that follow pin the text itself.
  EXPECT_EQ(r.body, writeRequestJson({"svc<&>", "v1.0.0", config, false}));
  EXPECT_THAT(r.body, StartsWith(R"({"entity":"svc\u003c\u0026\u003e",)"
                                 R"("version":"v1.0.0","config":")"));
  EXPECT_THAT(r.body, HasSubstr(R"(\"url\":\"a?b\u0026c\"}"})"
                                "\n"));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // A length equal to the body's size shows that the large body went out as one piece, not in
  // chunks.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
  // No Expect, no chunks, no cookies, nothing of our own beyond the type.
  EXPECT_EQ(headerNames(r),
            (std::set<std::string>{"host", "accept", "accept-encoding",
                                   "content-type", "content-length"}));

  EXPECT_THAT(*entries_,
              ElementsAre("\tProcessing [config/save] action for service "
                          "svc<&>...",
                          "\tAction [config/save] succeeded"));
  // One action, one pause of a second.
  EXPECT_THAT(waiter_.waits, ElementsAre(1000ms));
}

TEST_F(ClientTest, ActionBodyLeavesOutEmptyFields) {
  server_.reply("/api/v1/stop", {200, kEnvelope});
  const Integration svc{"svc", "", "", "", "", ""};
  ASSERT_TRUE(client_->doAction("stop", svc));
  // An empty first argument gives the same body as no argument, and the second one does not move
  // up into its place.
  ASSERT_TRUE(client_->doAction("stop", svc, {"", "second"}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "{\"entity\":\"svc\"}\n");
  EXPECT_EQ(requests[1].body, "{\"entity\":\"svc\"}\n");
}

TEST_F(ClientTest, InfoIsAPlainGetOnOneKeptConnection) {
  // The body claims code 500 and status "Error" while the HTTP status is 200. Only the HTTP status
  // decides, so the data must be read.
  server_.reply("/api/v1/info",
                {200, R"({"httpCode":500,"status":"Error","data":{)"
                      R"("version":"v2.1.0","integrations":[{"name":"a"}]}})"});
  server_.reply("/api/v1/start", {200, kEnvelope});
  const Integration svc{"a", "", "", "v1", "", ""};

  auto data = client_->getInstallerData();
  ASSERT_TRUE(data) << data.error().message();
  ASSERT_TRUE(data->has_value());
  // The body's own code and status do not matter.
  EXPECT_EQ((*data)->Version, "v2.1.0");
  ASSERT_TRUE((*data)->Integrations);
  EXPECT_EQ((*data)->Integrations->at(0)->Name, "a");
  // A POST between two GETs on the same client: the last request must carry no method, body or
  // content headers over from it.
  ASSERT_TRUE(client_->doAction("start", svc));
  ASSERT_TRUE(client_->getInstallerData());

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/v1/info");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(headerNames(requests[0]),
            (std::set<std::string>{"host", "accept", "accept-encoding"}));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(headerNames(requests[2]), headerNames(requests[0]));
  // The port is the client's end of the connection. The same port in all three requests means that
  // one connection was kept and not opened anew.
  EXPECT_EQ(requests[1].remotePort, requests[0].remotePort);
  EXPECT_EQ(requests[2].remotePort, requests[0].remotePort);
}

// A missing data block is a valid answer to "info": the call succeeds with an empty optional, and
// the caller has to check for it.
TEST_F(ClientTest, InfoWithoutDataGivesNoBlockAndNoError) {
  server_.reply("/api/v1/info", {200, kEnvelope});
  auto data = client_->getInstallerData();
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_FALSE(data->has_value());
}

TEST_F(ClientTest, EnvironmentProxiesAreNotConsulted) {
  server_.reply("/api/v1/info", {200, kEnvelope});
  // Nothing listens there; a client that used it would fail.
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                         "ALL_PROXY"};
  // Set before the client is made, so that neither its construction nor its request could miss
  // them. They are removed before the check so that later tests in the process do not see them.
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:9", 1);
  auto data = makeClient(server_.url("/api/v1/"))->getInstallerData();
  for (const char* name : names) ::unsetenv(name);
  EXPECT_TRUE(data) << data.error().message();
}

// Only 200 counts as success; 201 and 204 are errors like 500. Text after the first JSON value is
// ignored. A field of the wrong type makes a 200 reply unreadable, but in an error reply it is
// merely skipped: with "httpCode":"x" the status and message still reach the error text.
TEST_F(ClientTest, ReplyStatusAndBodyDecideTheOutcome) {
  struct Case {
    ServerReply reply;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {{200, R"({"httpCode":500,"status":"Internal Server Error"})"}, ""},
      {{200, R"({"message":"ok"} and more)"}, ""},
      {{201, R"({"status":"Created","message":"made"})"},
       "installer responded with error, status code 201, status: Created, "
       "message: made"},
      {{201, ""},
       "installer responded with error, status code 201, status: , message: "},
      {{204, ""},
       "installer responded with error, status code 204, status: , message: "},
      {{500,
        R"({"httpCode":400,"status":"Internal Server Error","message":"disk full"})"},
       "installer responded with error, status code 500, status: Internal "
       "Server Error, message: disk full"},
      {{500, "<html>oops</html>", "text/html"},
       "installer responded with error, status code 500, status: , message: "},
      {{404, "{}"},
       "installer responded with error, status code 404, status: , message: "},
      {{503, R"({"httpCode":"x","status":"Unavailable","message":"later"})"},
       "installer responded with error, status code 503, status: "
       "Unavailable, message: later"},
      {{200, R"({"httpCode":"200"})"},
       "unknown response structure from installer, cannot read a string as "
       "\"httpCode\", which must be a 32-bit integer"},
      {{200, R"({"data":{"integrations":[{"name":1}]}})"},
       "unknown response structure from installer, cannot read a number as "
       "\"name\", which must be a string"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a path of its own, so no reply can be mistaken for that of another case.
    const std::string path = "/api/v1/case" + std::to_string(n++);
    server_.reply(path, c.reply);
    InstallerResponse response;
    // `doGet` takes the whole address, unlike the calls built on it, which add a path to the base
    // address. It neither logs nor pauses.
    const Status result = client_->doGet(server_.url(path), response);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << path << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << path;
      EXPECT_EQ(result.error().message(), c.error) << path;
    }
  }
  // Bodies that are no JSON value at all.
  for (const char* body : {"", "not json", "{\"status\":"}) {
    const std::string path = "/api/v1/case" + std::to_string(n++);
    server_.reply(path, {200, body});
    InstallerResponse response;
    const Status result = client_->doGet(server_.url(path), response);
    ASSERT_FALSE(result) << body;
    EXPECT_THAT(result.error().message(),
                StartsWith("unknown response structure from installer, "));
    // The reader's own error stays reachable as the cause beneath the general text.
    ASSERT_NE(result.error().cause(), nullptr);
  }
}

TEST_F(ClientTest, GzipRepliesAreUnpacked) {
  ServerReply packed(200, R"({"message":"Installer updated to v3"})");
  packed.gzip = true;
  server_.reply("/api/v1/update", packed);
  InstallerResponse response;
  ASSERT_TRUE(client_->doGet(server_.url("/api/v1/update"), response));
  EXPECT_EQ(response.Message, "Installer updated to v3");

  // A reply that claims compression but is not compressed cannot be read.
  server_.reply(
      "/api/v1/broken",
      {200, kEnvelope, ServerReply::kJson, {{"Content-Encoding", "gzip"}}});
  // The exchange itself went well with status 200, so the failure is reported as an unreadable
  // reply and not as an unreachable installer.
  const Status broken = client_->doGet(server_.url("/api/v1/broken"), response);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(),
              StartsWith("unknown response structure from installer, "));
}

TEST_F(ClientTest, RedirectsAreFollowedUpToTen) {
  server_.reply(
      "/api/v1/info",
      {302, "", "text/plain", {{"Location", server_.url("/api/v1/moved")}}});
  // The value v7 exists only at the new address, so reading it proves that the redirect was
  // followed.
  server_.reply("/api/v1/moved", {200, R"({"data":{"version":"v7"}})"});
  auto data = client_->getInstallerData();
  ASSERT_TRUE(data) << data.error().message();
  ASSERT_TRUE(data->has_value());
  EXPECT_EQ((*data)->Version, "v7");

  // A 307 keeps the method and the body.
  server_.reply("/api/v1/stop",
                {307, "", "text/plain", {{"Location", "/api/v1/stop2"}}});
  server_.reply("/api/v1/stop2", {200, kEnvelope});
  ASSERT_TRUE(client_->doAction("stop", {"svc", "", "", "v1", "", ""}));
  auto requests = server_.requests();
  // The list covers the whole test: info, moved, stop, stop2. The last two are the POST and its
  // repetition at the new address, which was given as a path without a host.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].body, requests[2].body);

  // A loop ends after ten redirects, as a failed exchange.
  server_.handle("/api/v1/loop", [](const ServerRequest&) {
    return ServerReply{302, "", "text/plain", {{"Location", "/api/v1/loop"}}};
  });
  InstallerResponse response;
  const Status loop = client_->doGet(server_.url("/api/v1/loop"), response);
  ASSERT_FALSE(loop);
  // A loop counts as a failed exchange, so the text starts like that of an unreachable installer
  // and names the address first asked for.
  EXPECT_EQ(loop.error().message(), "intaller not reachable; Get \"" +
                                        server_.url("/api/v1/loop") +
                                        "\": Maximum (10) redirects followed");
  // The four requests from before, the first request to the loop and the ten redirects followed
  // from it. The eleventh redirect is refused without another request.
  EXPECT_EQ(server_.requests().size(), 4u + 11u);
}

TEST_F(ClientTest, UnreachableInstallerNamesMethodAddressAndReason) {
  int port = 0;
  {
    // The server lives only for this block. Its port was free a moment ago and has no listener
    // once the block ends, so connecting is refused.
    HttpsServer gone;
    port = gone.port();
  }
  const std::string base =
      "https://localhost:" + std::to_string(port) + "/api/v1/";
  auto client = makeClient(base);

  auto data = client->getInstallerData();
  ASSERT_FALSE(data);
  // The expected text stops at "after " because the time that follows differs from run to run.
  const std::string prefix = "intaller not reachable; Get \"" + base +
                             "info\": Failed to connect to localhost port " +
                             std::to_string(port) + " after ";
  EXPECT_THAT(data.error().message(), StartsWith(prefix));
  ASSERT_NE(data.error().cause(), nullptr);
  // The cause is the transport's own error, which starts with the method and address. The client
  // puts its general text in front of it.
  EXPECT_THAT(data.error().cause()->message(), StartsWith("Get \"" + base));

  // A failed action pauses too, and logs nothing of its failure itself.
  auto action = client->doAction("stop", {"svc", "", "", "v1", "", ""});
  ASSERT_FALSE(action);
  EXPECT_THAT(
      action.error().message(),
      StartsWith("intaller not reachable; Post \"" + base + "stop\": "));
  // Only the entry from before the request is there. The failure goes back to the caller in the
  // result, and logging it is left to the caller.
  EXPECT_THAT(*entries_,
              ElementsAre("\tProcessing [stop] action for service svc..."));
  EXPECT_THAT(waiter_.waits, ElementsAre(1000ms));
}

TEST_F(ClientTest, CertificatesAreVerified) {
  const auto& pki = test::testPki();
  struct Case {
    std::filesystem::path cert, key;
    std::string reason;
  };
  const Case cases[] = {
      {pki.untrustedCert, pki.untrustedKey,
       "SSL certificate problem: self-signed certificate"},
      {pki.wrongHostCert, pki.wrongHostKey,
       "SSL: no alternative certificate subject name matches target host "
       "name 'localhost'"},
  };
  for (const auto& c : cases) {
    // Each case needs a server with its own certificate, while the client keeps trusting the test
    // CA as usual.
    HttpsServer server({.cert = c.cert, .key = c.key});
    server.reply("/api/v1/info", {200, kEnvelope});
    const std::string base = server.url("/api/v1/");
    auto data = makeClient(base)->getInstallerData();
    ASSERT_FALSE(data) << c.cert;
    EXPECT_EQ(data.error().message(),
              "intaller not reachable; Get \"" + base + "info\": " + c.reason);
    // The connection ends during the TLS handshake, so the installer's data and the request are
    // never exchanged.
    EXPECT_TRUE(server.requests().empty());
  }

  // Without the extra CA only the system's roots count.
  server_.reply("/api/v1/info", {200, kEnvelope});
  // The fixture's server is accepted in the other tests, so its refusal here is due to the empty
  // CA path alone.
  auto plain = makeClient(server_.url("/api/v1/"), "")->getInstallerData();
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().message(),
              HasSubstr("SSL certificate problem: unable to get local issuer "
                        "certificate"));

  // A CA file that cannot be read fails the request with its name in the text, rather than falling
  // back silently to the system's roots.
  auto missing = makeClient(server_.url("/api/v1/"), "/nonexistent/ca.pem")
                     ->getInstallerData();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "intaller not reachable; Get \"" + server_.url("/api/v1/info") +
                "\": CA file \"/nonexistent/ca.pem\" cannot be read");
}

TEST_F(ClientTest, UpdateInstallerLogsTheOutcomeAndPausesTenSeconds) {
  server_.reply(
      "/api/v1/update",
      {200, R"({"httpCode":200,"message":"Installer is up to date"})"});
  client_->updateInstaller();
  // A new reply for the same path replaces the earlier one, so the three calls meet success,
  // failure and an empty message in turn.
  server_.reply("/api/v1/update",
                {500, R"({"status":"Failed","message":"no"})"});
  client_->updateInstaller();
  server_.reply("/api/v1/update", {200, kEnvelope});
  // A reply without a message still gives an entry, which then consists of the tab alone.
  client_->updateInstaller();

  EXPECT_THAT(
      *entries_,
      ElementsAre("\tChecking Installer for available updates...",
                  "\tInstaller is up to date",
                  "\tChecking Installer for available updates...",
                  "\tFailed while updating the installer! Reason: installer "
                  "responded with error, status code 500, status: Failed, "
                  "message: no",
                  "\tChecking Installer for available updates...", "\t"));
  // The function returns nothing, so the log is the only sign of a failure. The pause of ten
  // seconds follows either way.
  EXPECT_THAT(waiter_.waits, ElementsAre(10000ms, 10000ms, 10000ms));
  for (const auto& r : server_.requests()) EXPECT_EQ(r.method, "GET");
}

TEST_F(ClientTest, FailedActionsPauseAndLogNoSuccess) {
  server_.reply("/api/v1/remove",
                {500, R"({"status":"Err","message":"busy"})"});
  // A configuration query whose reply carries no data block gives nothing
  // to go on with.
  server_.reply("/api/v1/config/get", {200, kEnvelope});
  const Integration svc{"svc", "", "", "v1", "", ""};

  auto removed = client_->doAction("remove", svc);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "installer responded with error, status code 500, status: Err, "
            "message: busy");
  // The HTTP status is 200, yet the action fails: taking a missing block for an empty
  // configuration could later store that empty text with the installer.
  auto config = client_->doAction("config/get", svc);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "unknown response structure from installer, the reply carries no "
            "data block");

  // Neither action has a "succeeded" entry, including the one whose request itself went through.
  EXPECT_THAT(*entries_,
              ElementsAre("\tProcessing [remove] action for service svc...",
                          "\tProcessing [config/get] action for service "
                          "svc..."));
  EXPECT_THAT(waiter_.waits, ElementsAre(1000ms, 1000ms));

  // The same path now answers with a data block. The configuration is a string that holds JSON,
  // and it must come back as that text with only the outer escaping removed.
  server_.reply("/api/v1/config/get",
                {200, R"({"data":{"config":"{\"level\":\"info\"}"}})"});
  auto got = client_->doAction("config/get", svc);
  ASSERT_TRUE(got) << got.error().message();
  // The data block is used without a check because a successful "config/get" guarantees it.
  EXPECT_EQ(got->InstallerData->Config, R"({"level":"info"})");
}

// The host comes from the build settings and is left out of the check. The slash at the end
// matters because paths such as "info" are appended directly.
TEST(InstallerBaseUrl, IsTheFixedLocalAddress) {
  EXPECT_THAT(installerBaseUrl(), StartsWith("https://"));
  EXPECT_THAT(installerBaseUrl(), ::testing::EndsWith(":7777/api/v1/"));
}

}  // namespace
}  // namespace vorlo

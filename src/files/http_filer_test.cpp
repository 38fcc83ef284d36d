#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "files/unifile.h"
#include "https_server.h"
#include "runlog/logger.h"

namespace vorlo {
namespace {

// A plain HTTP server on an ephemeral loopback port, run in a thread of the
// test program.
class HttpFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/list.yaml",
                [](const httplib::Request&, httplib::Response& res) {
                  res.set_content("All:\n  - name: a\n", "text/yaml");
                });
    server_.Get("/missing",
                [](const httplib::Request&, httplib::Response& res) {
                  res.status = 404;
                  res.set_content("<h1>not here</h1>", "text/html");
                });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/list.yaml");
    });
    server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/loop");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(3 << 20, 'b'), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

Result<std::string> download(const std::string& address) {
  auto file = newUniFiler({address, "user", "password", 0, false});
  if (!file) return std::unexpected(file.error());
  auto content = readAll(**file);
  EXPECT_TRUE((*file)->Close());
  return content;
}

// A loopback port that nothing listens on.
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

TEST_F(HttpFiles, BodyOfAnyStatusIsTheContent) {
  struct Case {
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {"/list.yaml", "All:\n  - name: a\n"},
      {"/missing", "<h1>not here</h1>"},
      {"/moved", "All:\n  - name: a\n"},
      {"/big", std::string(3 << 20, 'b')},
  };
  for (const Case& c : cases) {
    auto content = download(url(c.path));
    ASSERT_TRUE(content) << c.path << ": " << content.error().message();
    EXPECT_EQ(*content, c.want) << c.path;
  }
}

TEST_F(HttpFiles, WritesStayInMemory) {
  auto file = newUniFiler({url("/list.yaml"), "", "", kOpenAppend, true});
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("more"));
  auto content = readAll(**file);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "All:\n  - name: a\nmore");
  EXPECT_TRUE((*file)->Close());
}

TEST_F(HttpFiles, EndlessRedirectsFail) {
  auto content = download(url("/loop"));
  ASSERT_FALSE(content);
  EXPECT_TRUE(
      content.error().message().starts_with("downloading file, error: "))
      << content.error().message();
}

TEST(HttpFilesNoServer, RefusedConnectionAndBadNames) {
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(closedPort()) + "/list.yaml";
  for (const std::string& address :
       {refused, std::string("httplist.yaml"), std::string("http:/x")}) {
    auto file = newUniFiler({address, "", "", 0, false});
    ASSERT_FALSE(file) << address;
    EXPECT_TRUE(file.error().message().starts_with("downloading file, error: "))
        << file.error().message();
  }
}

TEST(HttpFilesNoServer, ErrorTextsHideThePassword) {
  const std::string address =
      "http://ann:s3cret-pw@127.0.0.1:" + std::to_string(closedPort()) +
      "/list.yaml";
  auto file = newUniFiler({address, "", "", 0, false});
  ASSERT_FALSE(file);
  const std::string& text = file.error().message();
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
  EXPECT_NE(text.find("ann:xxxxx@127.0.0.1"), std::string::npos) << text;
}

TEST(HttpsFiles, CertificatesAreVerified) {
  // The test certificate's authority is not among the system's roots.
  test::HttpsServer server;
  server.reply("/list.yaml", {200, "All: []\n", "text/yaml"});
  auto file = newUniFiler({server.url("/list.yaml"), "", "", 0, false});
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().message().starts_with("downloading file, error: "))
      << file.error().message();
  EXPECT_NE(file.error().message().find("certificate"), std::string::npos)
      << file.error().message();
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpFilesNoServer, LogFileEntryHidesThePassword) {
  const std::string port = std::to_string(closedPort());
  for (const std::string& name :
       {"http://ann:s3cret-pw@127.0.0.1:" + port + "/run.log",
        std::string("smb://ann:s3cret-pw@srv/share/run.log")}) {
    ::testing::internal::CaptureStdout();
    // Dropped without close, so standard output stays open.
    (void)initLogger({"", "ann", "s3cret-pw", 0, false}, name, false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("creating log file, error: "), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret-pw"), std::string::npos) << out;
    EXPECT_NE(out.find("ann:xxxxx@"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vorlo

#include "files/http_filer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/format.h"
#include "files/messages.h"
#include "files/unifile.h"
#include "https_server.h"
#include "runlog/logger.h"
#include "test_support.h"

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
    // 3 MiB that travel as a few kilobytes.
    server_.Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
      const std::string plain(3 << 20, 'b');
      uLongf size = compressBound(plain.size());
      std::string packed(size, '\0');
      compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 9);
      packed.resize(size);
      res.set_header("Content-Encoding", "deflate");
      res.set_content(packed, "application/octet-stream");
    });
    // Sends the start of a list, then nothing more until the test ends.
    server_.Get(
        "/stall", [this](const httplib::Request&, httplib::Response& res) {
          res.set_chunked_content_provider(
              "text/yaml", [this](std::size_t, httplib::DataSink& sink) {
                sink.write("All:\n", 5);
                stalled_ = true;
                while (!released_) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return false;
              });
        });
    // One byte at a time, never silent for long, never done.
    server_.Get(
        "/trickle", [this](const httplib::Request&, httplib::Response& res) {
          res.set_chunked_content_provider(
              "text/plain", [this](std::size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return !released_ && sink.write("x", 1);
              });
        });
    server_.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("oops", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    released_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stalled_ = false;
  std::atomic<bool> released_ = false;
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

TEST_F(HttpFiles, SilentServerEndsTheTransfer) {
  // Once the server has gone silent, every look at the clock finds an hour
  // more gone.
  class JumpingClock final : public test::ManualClock {
   public:
    explicit JumpingClock(const std::atomic<bool>& stalled)
        : stalled_(stalled) {}
    std::chrono::steady_clock::time_point monotonic() override {
      if (stalled_) steadyTime += std::chrono::hours(1);
      return steadyTime;
    }

   private:
    const std::atomic<bool>& stalled_;
  } clock(stalled_);
  httpLimits limits;
  limits.clock = clock;
  auto file = httpFiler({url("/stall"), "", "", 0, false}, limits);
  ASSERT_FALSE(file);
  EXPECT_EQ(
      file.error().message(),
      fillForm(kDownloadingFileError.text(),
               {"GET \"" + url("/stall") + "\": no data received for 60 s"}));
}

TEST_F(HttpFiles, TricklingServerEndsAtTheTotalLimit) {
  httpLimits limits;
  limits.total = std::chrono::seconds(1);
  auto file = httpFiler({url("/trickle"), "", "", 0, false}, limits);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            fillForm(kDownloadingFileError.text(),
                     {"GET \"" + url("/trickle") +
                      "\": not received whole within 1 s"}));
}

TEST_F(HttpFiles, OnlySuccessWhenAsked) {
  httpLimits limits;
  limits.successOnly = true;
  for (const auto& [path, status] :
       {std::pair{"/missing", "404"}, std::pair{"/broken", "500"}}) {
    auto file = httpFiler({url(path), "", "", 0, false}, limits);
    ASSERT_FALSE(file) << path;
    EXPECT_EQ(file.error().message(),
              fillForm(kDownloadingFileError.text(),
                       {"GET \"" + url(path) + "\": HTTP status " + status}));
  }
  auto moved = httpFiler({url("/moved"), "", "", 0, false}, limits);
  ASSERT_TRUE(moved);
  EXPECT_EQ(readAll(**moved).value_or(""), "All:\n  - name: a\n");
}

TEST_F(HttpFiles, BodyBeyondTheLimitEndsTheTransfer) {
  // The limit counts unpacked bytes.
  struct Case {
    std::size_t maxBody;
    std::string want;
  };
  const std::string address = url("/bomb");
  const Case cases[] = {
      {std::size_t{3} << 20, ""},
      {(std::size_t{3} << 20) - 1,
       fillForm(
           kDownloadingFileError.text(),
           {"GET \"" + address + "\": the file is larger than 3145727 bytes"})},
      {std::size_t{1} << 20,
       fillForm(kDownloadingFileError.text(),
                {"GET \"" + address + "\": the file is larger than 1 MiB"})},
  };
  for (const Case& c : cases) {
    httpLimits limits;
    limits.maxBody = c.maxBody;
    auto file = httpFiler({address, "", "", 0, false}, limits);
    if (c.want.empty()) {
      ASSERT_TRUE(file) << file.error().message();
      auto content = readAll(**file);
      ASSERT_TRUE(content);
      EXPECT_EQ(content->size(), c.maxBody);
    } else {
      ASSERT_FALSE(file) << c.maxBody;
      EXPECT_EQ(file.error().message(), c.want);
    }
  }
}

TEST(HttpLimits, DefaultsAreSixtySecondsAnd256MiB) {
  const httpLimits limits;
  EXPECT_EQ(limits.stall, std::chrono::seconds(60));
  EXPECT_EQ(limits.maxBody, std::size_t{256} * 1024 * 1024);
}

TEST_F(HttpFiles, EndlessRedirectsFail) {
  auto content = download(url("/loop"));
  ASSERT_FALSE(content);
  EXPECT_TRUE(content.error().message().starts_with(
      fillForm(kDownloadingFileError.text(), {""})))
      << content.error().message();
}

TEST(HttpFilesNoServer, RefusedConnectionAndBadNames) {
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(closedPort()) + "/list.yaml";
  for (const std::string& address :
       {refused, std::string("httplist.yaml"), std::string("http:/x")}) {
    auto file = newUniFiler({address, "", "", 0, false});
    ASSERT_FALSE(file) << address;
    EXPECT_TRUE(file.error().message().starts_with(
        fillForm(kDownloadingFileError.text(), {""})))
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
  EXPECT_TRUE(file.error().message().starts_with(
      fillForm(kDownloadingFileError.text(), {""})))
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

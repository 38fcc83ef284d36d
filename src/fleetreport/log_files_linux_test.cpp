// Locations only a Linux machine offers in a test: a FIFO and devices named
// directly, and real HTTP servers that fail or never finish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fleetreport/log_files.h"
#include "log_files_test_support.h"
#include "test_support.h"

namespace vorlo::fleetreport {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using namespace test_support;

TEST(LogFiles, OnlyRegularFilesAreRead) {
  test::ScopedTempDir temp;
  const auto fifo = temp.path() / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Neither waits for a writer nor reads without end.
  const fleetlogs::Fleet fleet =
      readLocations({local(fifo), local("/dev/zero"), local("/dev/urandom")});
  EXPECT_THAT(
      fleet.unreadable,
      UnorderedElementsAre(HasSubstr("pipe: "), HasSubstr("/dev/zero: "),
                           HasSubstr("/dev/urandom: ")));
  for (const std::string& what : fleet.unreadable) {
    EXPECT_THAT(what, HasSubstr("not a regular file")) << what;
  }
}

// A real HTTP server on an ephemeral loopback port.
class HttpLocations : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/POS-01.log",
                [](const httplib::Request&, httplib::Response& res) {
                  res.set_content(runOf("POS-01", 14), "text/plain");
                });
    for (const int status : {401, 404, 500}) {
      server_.Get("/" + std::to_string(status),
                  [status](const httplib::Request&, httplib::Response& res) {
                    res.status = status;
                    res.set_content(runOf("POS-66", 14), "text/plain");
                  });
    }
    // A byte now and then, for ever.
    server_.Get(
        "/endless", [this](const httplib::Request&, httplib::Response& res) {
          res.set_chunked_content_provider(
              "text/plain", [this](std::size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return !stopping_ && sink.write("2", 1);
              });
        });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  Location at(const std::string& path) const {
    return {LocationKind::http,
            "http://127.0.0.1:" + std::to_string(port_) + path};
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
};

TEST_F(HttpLocations, FailingAndEndlessServersAreNamed) {
  const HttpTimes quick{.stall = std::chrono::seconds(5),
                        .total = std::chrono::seconds(1)};
  const fleetlogs::Fleet fleet = readLocations(
      {at("/POS-01.log"), at("/401"), at("/404"), at("/500"), at("/endless")},
      {}, quick);
  EXPECT_THAT(fleet.tills, SizeIs(1));
  EXPECT_THAT(fleet.unreadable,
              UnorderedElementsAre(HasSubstr("/401\": HTTP status 401"),
                                   HasSubstr("/404\": HTTP status 404"),
                                   HasSubstr("/500\": HTTP status 500"),
                                   HasSubstr("/endless\": not received whole "
                                             "within 1 s")));
}

}  // namespace
}  // namespace vorlo::fleetreport

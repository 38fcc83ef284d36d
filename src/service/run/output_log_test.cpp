// The integrations' output logs: rotation at line ends, and a pump that
// serves every pipe in turn.
#include "service/run/output_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;

TEST(OutputLogTest, RotatesAtLineEndsKeepingTheNewestFiles) {
  ScopedTempDir temp;
  const fs::path file = temp.path() / "output.log";
  RotatingFile log(file, RotationSettings{100, 3});
  std::string all;
  for (int i = 0; i < 60; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    // A line may come in two pieces; the file is not rotated between them.
    ASSERT_TRUE(log.append(line.substr(0, 3)));
    ASSERT_TRUE(log.append(line.substr(3)));
    all += line;
  }
  std::string kept;
  for (const char* name :
       {"output.log.3", "output.log.2", "output.log.1", "output.log"}) {
    const std::string part = readFile(temp.path() / name);
    ASSERT_FALSE(part.empty()) << name;
    EXPECT_EQ(part.back(), '\n') << name;
    EXPECT_LT(part.size(), 120u) << name;
    kept += part;
  }
  EXPECT_FALSE(fs::exists(temp.path() / "output.log.4"));
  // The kept files hold the newest lines without a gap.
  EXPECT_TRUE(all.ends_with(kept)) << kept;
}

// Output without a line feed, or with lines longer than a file, is still
// bounded: no file grows past the limit and the newest bytes are kept.
TEST(OutputLogTest, BoundsOutputWithoutLineFeeds) {
  ScopedTempDir temp;
  const fs::path file = temp.path() / "output.log";
  RotatingFile log(file, RotationSettings{1000, 2});
  const std::string chunk(700, 'x');
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(log.append(chunk));
  for (const char* name : {"output.log", "output.log.1", "output.log.2"}) {
    EXPECT_LE(fs::file_size(temp.path() / name), 1125u) << name;
  }
  EXPECT_FALSE(fs::exists(temp.path() / "output.log.3"));
}

// The log's directory is the program's: a link or a FIFO put in place of
// the log, or a link in place of the directory, is refused at once, and
// nothing is written through it.
TEST(OutputLogTest, RefusesLinksAndFifosPlacedByTheProgram) {
  ScopedTempDir temp;
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(temp.path() / "logs");
  fs::create_directory_symlink(elsewhere, temp.path() / "linked");
  fs::create_symlink(elsewhere / "target", temp.path() / "logs" / "link.log");
  ASSERT_EQ(::mkfifo((temp.path() / "logs" / "fifo.log").c_str(), 0600), 0);
  for (const fs::path& file :
       {temp.path() / "linked" / "output.log",
        temp.path() / "logs" / "link.log", temp.path() / "logs" / "fifo.log"}) {
    RotatingFile log(file, RotationSettings{100, 2});
    EXPECT_FALSE(log.append("line\n")) << file;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A pipe that is never empty (a writer that does not pause) does not keep
// the pump from another pipe: a line written to the quiet one reaches its
// file while the flood goes on. A pump that reads one pipe until it is
// empty never gets there, and the test's timeout reports it.
TEST(OutputPumpTest, AFloodedPipeDoesNotHoldBackAnother) {
  ScopedTempDir temp;
  int flood[2] = {-1, -1};
  int quiet[2] = {-1, -1};
  ASSERT_EQ(::pipe2(flood, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(quiet, O_CLOEXEC), 0);
  platform::UniqueFd floodWrite(flood[1]);
  platform::UniqueFd quietWrite(quiet[1]);
  for (const int end : {flood[0], quiet[0]}) ::fcntl(end, F_SETFL, O_NONBLOCK);
  std::atomic<bool> stop{false};
  std::thread writer;
  {
    OutputPump pump(RotationSettings{std::size_t{1} << 20, 1});
    pump.add(platform::UniqueFd(flood[0]), temp.path() / "flood.log");
    pump.add(platform::UniqueFd(quiet[0]), temp.path() / "quiet.log");
    writer = std::thread([&] {
      const std::string block(65536, 'y');
      while (!stop) {
        [[maybe_unused]] const ssize_t written =
            ::write(floodWrite.get(), block.data(), block.size());
      }
      floodWrite.reset();
    });
    // The quiet line goes in once the pump is busy with the flood.
    const auto floodBytes = [&] {
      std::error_code ec;
      const auto size = fs::file_size(temp.path() / "flood.log", ec);
      return ec ? 0 : size;
    };
    while (floodBytes() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string line = "quiet line\n";
    ASSERT_EQ(::write(quietWrite.get(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    while (readFile(temp.path() / "quiet.log") != line) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    writer.join();
    quietWrite.reset();
  }
}

}  // namespace
}  // namespace vorlo::service

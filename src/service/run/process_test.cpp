// Starting an integration's program (as another user, in a cgroup) and
// ending everything it started, the escaped included.
#include "service/run/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "service/run/cgroup.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using vorlo::test::ScopedTempDir;
using vorlo::test::writeFile;

// A pipe whose read end collects a child's output.
struct OutputPipe {
  OutputPipe() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      read.reset(ends[0]);
      write.reset(ends[1]);
    }
  }
  // Reads until `marker` has come or the pipe has ended.
  std::string readUntil(const std::string& marker) {
    std::string text;
    char buffer[256];
    while (text.find(marker) == std::string::npos) {
      const ssize_t got = ::read(read.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }
  platform::UniqueFd read;
  platform::UniqueFd write;
};

fs::path script(const fs::path& directory, const std::string& body) {
  const fs::path file = directory / "run.sh";
  writeFile(file, "#!/bin/sh\n" + body);
  fs::permissions(file, fs::perms(0755));
  return file;
}

TEST(ProcessTest, AFailedStartNamesItsStep) {
  ScopedTempDir temp;
  const fs::path program = script(temp.path(), "exit 0\n");
  const platform::UniqueFd readOnly(
      ::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  struct Case {
    LaunchRequest launch;
    std::string step;
  };
  OutputPipe output;
  for (const Case& c : std::vector<Case>{
           {{temp.path() / "missing",
             temp.path(),
             output.write.get(),
             -1,
             {},
             {}},
            "running it"},
           {{program, temp.path() / "missing", output.write.get(), -1, {}, {}},
            "entering its working directory"},
           {{program, temp.path(), output.write.get(), readOnly.get(), {}, {}},
            "placing it in its cgroup"},
       }) {
    const auto pid = launchProcess(c.launch);
    ASSERT_FALSE(pid) << c.step;
    EXPECT_THAT(pid.error().message(), HasSubstr(c.step));
  }
}

// Without a cgroup, a child that left the session is found by the user id
// the program alone runs as; the environment is the program's own.
TEST(ProcessTest, EndsTheGroupAndWhatRunsAsItsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ScopedTempDir temp;
  fs::permissions(temp.path(), fs::perms(0755));
  OutputPipe output;
  ::setenv("SERVICE_SECRET", "hush", 1);
  const uid_t user = 65001;
  const auto pid = launchProcess(
      {script(temp.path(),
              "echo \"env:$(env | sort | tr '\\n' ' ')\"\n"
              "setsid sleep 1000 &\nsleep 1000 &\n"
              "echo ready\nexec sleep 1000\n"),
       temp.path(), output.write.get(), -1, RunAs{user, user}, "/nonexistent"});
  ::unsetenv("SERVICE_SECRET");
  ASSERT_TRUE(pid) << pid.error().message();
  const std::string text = output.readUntil("ready");
  EXPECT_THAT(text, HasSubstr(std::string("PATH=") + kLaunchPath + " "));
  EXPECT_THAT(text, HasSubstr("HOME=/nonexistent "));
  EXPECT_THAT(text, HasSubstr("LANG=C.UTF-8 "));
  EXPECT_THAT(text, Not(HasSubstr("SERVICE_SECRET")));
  const ProcessScope all{*pid, {}, user};
  for (int i = 0; i < 500 && processesOf(all).size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(processesOf(all).size(), 3u);
  endScope(all, EndTimes{std::chrono::milliseconds(0)});
  EXPECT_TRUE(processesOf(all).empty());
  EXPECT_FALSE(processRunning(*pid));
}

// Each program leads a session of its own: a process of one cannot join the
// process group of another, so ending one never reaches the other.
TEST(ProcessTest, OneProgramCannotJoinAnothersGroup) {
  ScopedTempDir temp;
  OutputPipe output;
  const auto first = launchProcess({script(temp.path(), "exec sleep 1000\n"),
                                    temp.path(),
                                    output.write.get(),
                                    -1,
                                    {},
                                    {}});
  ASSERT_TRUE(first) << first.error().message();
  const fs::path second = temp.path() / "join.sh";
  writeFile(second,
            "#!/bin/sh\npython3 -c 'import os\ntry:\n os.setpgid(0, " +
                std::to_string(*first) +
                ")\n print(\"joined\")\nexcept OSError:\n print(\"refused\")'\n"
                "exec sleep 1000\n");
  fs::permissions(second, fs::perms(0755));
  const auto other =
      launchProcess({second, temp.path(), output.write.get(), -1, {}, {}});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_THAT(output.readUntil("\n"), HasSubstr("refused"));
  endScope(ProcessScope{*other, {}, {}},
           EndTimes{std::chrono::milliseconds(0)});
  EXPECT_FALSE(processRunning(*other));
  EXPECT_TRUE(processRunning(*first));
  endScope(ProcessScope{*first, {}, {}},
           EndTimes{std::chrono::milliseconds(0)});
}

// As root, where the machine offers cgroups: the program runs as the given
// user in its cgroup, and a child that left its process group for a
// session of its own still ends with it.
TEST(ProcessTest, RunsAsItsUserInItsCgroup) {
  ScopedTempDir temp;
  const auto base = integrationCgroups(temp.path());
  if (::geteuid() != 0 || !base) GTEST_SKIP() << "needs root and cgroup v2";
  const fs::path cgroup = *base / "t";
  auto join = openCgroupJoin(cgroup);
  ASSERT_TRUE(join) << join.error().message();
  OutputPipe output;
  const auto pid = launchProcess(
      {script(temp.path(),
              "setsid sleep 1000 &\nid -u\necho ready\nexec sleep 1000\n"),
       temp.path(),
       output.write.get(),
       join->get(),
       RunAs{65000, 65000},
       {}});
  ASSERT_TRUE(pid) << pid.error().message();
  const std::string text = output.readUntil("ready");
  EXPECT_THAT(text, HasSubstr("65000\n"));
  const ProcessScope scope{*pid, cgroup, {}};
  EXPECT_EQ(cgroupMembers(cgroup).size(), 2u);
  EXPECT_EQ(processesOf(scope).size(), 2u);
  endScope(scope, EndTimes{std::chrono::milliseconds(0)});
  EXPECT_TRUE(processesOf(scope).empty());
  EXPECT_TRUE(processesOfUsers(65000, 65000).empty());
  removeCgroup(cgroup);
  removeCgroup(*base);
  EXPECT_FALSE(fs::exists(*base));
}

}  // namespace
}  // namespace vorlo::service

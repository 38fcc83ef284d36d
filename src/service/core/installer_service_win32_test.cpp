// The installer service on Windows, under Wine in CI: a build whose program
// is a Windows program is downloaded, installed and started in a job of its
// own; a stop ends everything in the job; supervision starts again one that
// ended, on the service's clock; a service opened again on the same root
// ends the job an earlier one left and starts the integration again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "service/core/installer_service.h"
#include "service/store/manifest.h"
#include "service/store/state_file.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;
using vorlo::test::writeFile;

// Puts build `version` of `name` into `store`: the test program under each
// of `modes` (the first one the build's binary).
void addBuild(const fs::path& store, const std::string& name,
              const std::string& version,
              const std::vector<std::string>& modes) {
  const fs::path folder = store / name / version;
  fs::create_directories(folder);
  const std::string program =
      readFile(vorlo::test::builtProgram("job_test_child.exe"));
  std::string files;
  for (const std::string& mode : modes) {
    writeFile(folder / (mode + ".exe"), program);
    files += std::string(files.empty() ? "" : ",") + "\"" + mode + ".exe\":\"" +
             sha256Hex(program) + "\"";
  }
  writeFile(folder / "manifest.json", R"({"binary":")" + modes.front() +
                                          R"(.exe","files":{)" + files + "}}");
}

bool processAlive(ProcessId pid) {
  const HANDLE process =
      ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return alive;
}

// Waits until `done` holds, for at most 20 seconds (a loaded machine).
template <typename Done>
bool eventually(Done done) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What the program of `name` `version` wrote, its line ends as LF.
std::string outputOf(const fs::path& root, const std::string& name,
                     const std::string& version) {
  std::error_code ec;
  const fs::path log =
      root / "integrations" / name / version / "logs" / "output.log";
  std::string text = fs::exists(log, ec) ? readFile(log) : std::string();
  // The C runtime of the test program writes its lines in text mode.
  std::erase(text, '\r');
  return text;
}

class InstallerServiceWin32Test : public ::testing::Test {
 protected:
  InstallerServiceWin32Test() {
    settings.root = temp.path() / "root";
    settings.store = temp.path() / "store";
    settings.grace = std::chrono::milliseconds(200);
    settings.clock = clock;
  }

  std::unique_ptr<InstallerService> open() {
    auto service = InstallerService::open(settings);
    EXPECT_TRUE(service) << service.error().message();
    return service ? std::move(*service) : nullptr;
  }

  static std::string status(InstallerService& service) {
    return (*service.info().data->Integrations)[0]->Status;
  }

  static InstallerRequest request(const std::string& name) {
    InstallerRequest r;
    r.Entity = name;
    r.Version = "v1.0.0";
    return r;
  }

  ScopedTempDir temp;
  test::ManualClock clock;
  ServiceSettings settings;
};

TEST_F(InstallerServiceWin32Test, RunsStopsAndEndsWhatAnEarlierRunLeft) {
  // tree.exe starts sleep.exe beside it and writes its process id.
  addBuild(settings.store, "shop", "v1.0.0", {"tree", "sleep"});
  auto first = open();
  ASSERT_TRUE(first);
  const InstallerRequest shop = request("shop");
  for (const char* action : {"download", "install", "start"}) {
    const Reply reply = first->action(action, shop);
    ASSERT_EQ(reply.status, 200) << action << ": " << reply.message;
  }
  EXPECT_EQ(status(*first), "running");
  const auto child = [&] {
    EXPECT_TRUE(eventually([&] {
      return outputOf(settings.root, "shop", "v1.0.0").ends_with("\n");
    }));
    return std::stoll(outputOf(settings.root, "shop", "v1.0.0"));
  };
  const ProcessId sleeper = child();
  EXPECT_TRUE(processAlive(sleeper));
  const auto program = [&] {
    return parseState(readFile(settings.root / "state.json"))
        ->entries.at("shop")
        .pid;
  };
  const ProcessId tree = program();
  EXPECT_TRUE(processAlive(tree));

  // A stop ends the program and what it started.
  ASSERT_EQ(first->action("stop", shop).status, 200);
  EXPECT_FALSE(processAlive(tree));
  EXPECT_FALSE(processAlive(sleeper));
  EXPECT_EQ(status(*first), "stopped");

  // Started again, then left behind by a service that no longer answers:
  // the next one ends its job when it opens and starts it again on resume.
  fs::remove(settings.root / "integrations/shop/v1.0.0/logs/output.log");
  ASSERT_EQ(first->action("start", shop).status, 200);
  const ProcessId leftSleeper = child();
  const ProcessId leftTree = program();
  auto second = open();
  ASSERT_TRUE(second);
  EXPECT_FALSE(processAlive(leftTree));
  EXPECT_FALSE(processAlive(leftSleeper));
  first.reset();
  fs::remove(settings.root / "integrations/shop/v1.0.0/logs/output.log");
  second->resume();
  EXPECT_EQ(status(*second), "running");
  const ProcessId again = child();
  EXPECT_TRUE(processAlive(again));

  // Removed and purged: nothing of it runs or stays.
  ASSERT_EQ(second->action("stop", shop).status, 200);
  EXPECT_FALSE(processAlive(again));
  const Reply removed = second->action("remove", shop);
  EXPECT_EQ(removed.status, 200) << removed.message;
  EXPECT_FALSE(fs::exists(settings.root / "integrations/shop/v1.0.0"));
  EXPECT_TRUE(fs::exists(settings.root / "data/shop"));
  const Reply purged = second->action("purge", shop);
  EXPECT_EQ(purged.status, 200) << purged.message;
  EXPECT_FALSE(fs::exists(settings.root / "data/shop"));
  EXPECT_FALSE(fs::exists(settings.root / "integrations/shop"));
  EXPECT_FALSE(second->info().data->Integrations);
}

TEST_F(InstallerServiceWin32Test, AProgramThatEndsIsStartedAgainAfterItsDelay) {
  // print.exe writes "out" and "err" and ends.
  addBuild(settings.store, "blink", "v1.0.0", {"print"});
  auto service = open();
  ASSERT_TRUE(service);
  const InstallerRequest blink = request("blink");
  for (const char* action : {"download", "install", "start"}) {
    const Reply reply = service->action(action, blink);
    ASSERT_EQ(reply.status, 200) << action << ": " << reply.message;
  }
  const auto restarts = [&] {
    return parseState(readFile(settings.root / "state.json"))
        ->entries.at("blink")
        .restarts;
  };
  for (const int round : {1, 2}) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(eventually([&] { return status(*service) == "stopped"; }));
    service->supervise();
    // The first delay is a second, the next two, on the service's clock.
    clock.steadyTime += std::chrono::milliseconds(round * 1000 - 1);
    service->supervise();
    EXPECT_EQ(restarts(), round - 1);
    clock.steadyTime += std::chrono::milliseconds(1);
    service->supervise();
    EXPECT_EQ(restarts(), round);
  }
  EXPECT_TRUE(eventually([&] {
    return outputOf(settings.root, "blink", "v1.0.0") ==
           "out\nerr\nout\nerr\nout\nerr\n";
  })) << outputOf(settings.root, "blink", "v1.0.0");
  ASSERT_EQ(service->action("stop", blink).status, 200);
}

}  // namespace
}  // namespace vorlo::service

// The built service, run as root, gives each integration its share of the
// machine: its task, memory and CPU limits reach the kernel from the
// service's defaults or its build's manifest, within the administrator's
// bounds, and an integration that runs into one (a fork bomb, a memory hog)
// is ended whole and started again by supervision while the others run on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "service_test_support.h"
#include "test_support.h"

namespace vorlo::test {
namespace {

namespace fs = std::filesystem;

template <typename Done>
void waitUntil(const Done& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string logOf(const fs::path& root, const std::string& name) {
  return readFile(root / "integrations" / name / "v1.0.0/logs/output.log");
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

bool hasWord(std::string text, const std::string& word) {
  for (char& c : text) {
    if (c == ',') c = ' ';
  }
  std::istringstream words(text);
  for (std::string item; words >> item;) {
    if (item == word) return true;
  }
  return false;
}

// The value of the limit of `controller` for process `pid`: `v1File` in the
// controller's cgroup v1 hierarchy or `v2File` in its cgroup v2 cgroup,
// whichever holds the controller; empty when neither does.
std::string limitOf(pid_t pid, const std::string& controller,
                    const std::string& v1File, const std::string& v2File) {
  std::istringstream mounts(readFile("/proc/self/mountinfo"));
  fs::path v1Mount;
  fs::path v2Mount;
  for (std::string line; std::getline(mounts, line);) {
    const auto separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream after(line.substr(separator + 3));
    std::string type, source, options;
    after >> type >> source >> options;
    std::istringstream before(line.substr(0, separator));
    std::string skip, root, point;
    before >> skip >> skip >> skip >> root >> point;
    if (type == "cgroup" && hasWord(options, controller)) v1Mount = point;
    if (type == "cgroup2") v2Mount = point;
  }
  std::istringstream lines(
      readFile("/proc/" + std::to_string(pid) + "/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const fs::path path = fs::path(line.substr(second + 1)).relative_path();
    if (!v1Mount.empty() && hasWord(controllers, controller)) {
      return readFile(v1Mount / path / v1File);
    }
    if (controllers.empty() && !v2Mount.empty() &&
        fs::exists(v2Mount / path / v2File)) {
      return readFile(v2Mount / path / v2File);
    }
  }
  return "";
}

class ServiceLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set limits";
  }
  void start(ServiceClient& client, const std::string& name,
             const std::string& script,
             const nlohmann::json& more = nlohmann::json::object()) {
    addBuild(store_, name, "v1.0.0", {{"run.sh", script}}, std::nullopt, more);
    ASSERT_EQ(client.act("download", name, "v1.0.0").status, 200);
    ASSERT_EQ(client.act("install", name, "v1.0.0").status, 200);
    ASSERT_EQ(client.act("start", name, "v1.0.0").status, 200);
  }
  // Skips a test on a machine whose cgroups give the service no limits (a
  // cgroup v2 it shares with other processes, not delegated to it).
  static void skipWithoutLimits(const ServiceProcess& service) {
    const std::string log = service.log();
    if (log.find("without that limit") != std::string::npos ||
        log.find("limits are not set") != std::string::npos) {
      GTEST_SKIP() << "this machine gives the service no limits:\n" << log;
    }
  }
  pid_t pidOf(const std::string& name) const {
    const auto state = nlohmann::json::parse(readFile(root_ / "state.json"));
    return state["integrations"][name]["pid"].get<pid_t>();
  }
  ScopedTempDir temp_;
  fs::path store_ = temp_.path() / "store";
  fs::path root_ = temp_.path() / "root";
};

TEST_F(ServiceLimitsTest, EachGetsItsBuildsAskWithinTheBounds) {
  ServiceProcess service(root_, store_,
                         {"--pids-max", "100", "--pids-max-bound", "200",
                          "--memory-max", "134217728", "--memory-max-bound",
                          "268435456", "--cpu-weight-bound", "200"});
  ServiceClient client(service.port());
  skipWithoutLimits(service);
  struct Case {
    std::string name;
    nlohmann::json limits;  // asked for by its build
    std::string pids, memory, shares, weight;
  };
  const std::vector<Case> cases = {
      {"plain", nullptr, "100", "134217728", "1024", "100"},
      {"modest",
       {{"pidsMax", 150}, {"memoryMax", 209715200}, {"cpuWeight", 50}},
       "150",
       "209715200",
       "512",
       "50"},
      {"greedy",
       {{"pidsMax", 100000}, {"memoryMax", 1073741824}, {"cpuWeight", 10000}},
       "200",
       "268435456",
       "2048",
       "200"},
  };
  for (const Case& c : cases) {
    start(client, c.name, tickingScript(c.name, 60),
          c.limits.is_null() ? nlohmann::json::object()
                             : nlohmann::json{{"limits", c.limits}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = pidOf(c.name);
    EXPECT_EQ(limitOf(pid, "pids", "pids.max", "pids.max"), c.pids + "\n");
    EXPECT_EQ(limitOf(pid, "memory", "memory.limit_in_bytes", "memory.max"),
              c.memory + "\n");
    const std::string cpu = limitOf(pid, "cpu", "cpu.shares", "cpu.weight");
    EXPECT_TRUE(cpu == c.shares + "\n" || cpu == c.weight + "\n") << cpu;
  }
  EXPECT_NE(service.log().find("memoryMax 1073741824 cut to 268435456"),
            std::string::npos)
      << service.log();
  for (const Case& c : cases) {
    EXPECT_EQ(client.act("stop", c.name).status, 200);
  }
}

// A fork bomb and a memory hog each end their own integration, which
// supervision starts again after its delay; another integration keeps its
// process throughout, and another starts meanwhile.
TEST_F(ServiceLimitsTest, AForkBombOrAMemoryHogEndsOnlyItself) {
  ServiceProcess service(root_, store_,
                         {"--pids-max", "64", "--memory-max", "67108864",
                          "--restart-delay-ms", "300"});
  ServiceClient client(service.port());
  skipWithoutLimits(service);
  start(client, "steady", tickingScript("steady", 0.1));
  const pid_t steady = pidOf("steady");
  start(client, "bomb",
        "#!/bin/sh\necho bomb up\nbomb() { bomb | bomb & }\nbomb\n"
        "exec sleep 1000\n");
  start(client, "hog",
        "#!/bin/sh\necho hog up\n"
        "exec python3 -c 'x = b\"x\" * (1 << 30); print(\"hog fed\")'\n");
  // While both run into their limits, another integration starts.
  start(client, "later", tickingScript("later", 0.1));
  waitUntil([&] {
    return countOf(logOf(root_, "bomb"), "bomb up") >= 3 &&
           countOf(logOf(root_, "hog"), "hog up") >= 3;
  });
  const std::string log = service.log();
  EXPECT_NE(log.find("bomb v1.0.0 reached its limit of 64 tasks; ending it"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("hog v1.0.0 reached its memory limit of 67108864 bytes"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("started bomb v1.0.0 again"), std::string::npos) << log;
  EXPECT_EQ(logOf(root_, "hog").find("hog fed"), std::string::npos);
  // The others were left alone.
  EXPECT_EQ(pidOf("steady"), steady);
  EXPECT_EQ(countOf(service.log(), "steady v1.0.0 ended"), 0u);
  EXPECT_EQ(countOf(service.log(), "later v1.0.0 ended"), 0u);
  const std::size_t ticks = countOf(logOf(root_, "later"), "later tick");
  waitUntil(
      [&] { return countOf(logOf(root_, "later"), "later tick") > ticks + 2; });
  for (const char* name : {"steady", "bomb", "hog", "later"}) {
    EXPECT_EQ(client.act("stop", name).status, 200) << name;
  }
}

}  // namespace
}  // namespace vorlo::test

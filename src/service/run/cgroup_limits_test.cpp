// The limits' control files, written into a cgroup file system made of
// plain files: cgroup v2 with its controllers enabled, and the v1
// hierarchies of a machine that mounts them apart.
#include "service/run/cgroup_limits.h"

#include <gtest/gtest.h>

#include "service/run/cgroup.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;
using vorlo::test::writeFile;

// Creates the empty control files `names` in `directory`.
void controlFiles(const fs::path& directory,
                  const std::vector<std::string>& names) {
  fs::create_directories(directory);
  for (const std::string& name : names) writeFile(directory / name, "");
}

const ResourceLimits kLimits{64, 1048576, 50};

TEST(CgroupLimitsTest, WritesTheUnifiedControllersFiles) {
  ScopedTempDir temp;
  const fs::path base = temp.path() / "unified/vorlo-x";
  fs::create_directories(base);
  writeFile(base / "cgroup.subtree_control", "cpu memory pids\n");
  const fs::path pay = base / "pay";
  controlFiles(pay,
               {"pids.max", "memory.max", "memory.swap.max", "memory.oom.group",
                "cpu.weight", "pids.events", "memory.events"});
  std::vector<std::string> notes;
  CgroupLimits limits;
  limits.open("/r", base, "", "",
              [&](const std::string& note) { notes.push_back(note); });
  ASSERT_TRUE(limits.any());
  EXPECT_TRUE(notes.empty());
  auto joins = limits.apply("pay", kLimits);
  ASSERT_TRUE(joins) << joins.error().message();
  // The integration joins its v2 cgroup itself: nothing more to join.
  EXPECT_TRUE(joins->empty());
  for (const auto& [file, value] :
       std::vector<std::pair<std::string, std::string>>{
           {"pids.max", "64"},
           {"memory.max", "1048576"},
           {"memory.swap.max", "0"},
           {"memory.oom.group", "1"},
           {"cpu.weight", "50"}}) {
    EXPECT_EQ(readFile(pay / file), value) << file;
  }

  EXPECT_EQ(limits.reached("pay"), std::nullopt);
  writeFile(pay / "pids.events", "max 3\n");
  EXPECT_EQ(limits.reached("pay"), "its limit of 64 tasks");
  EXPECT_EQ(limits.reached("pay"), std::nullopt);
  writeFile(pay / "memory.events", "low 0\nhigh 0\nmax 9\noom 1\noom_kill 1\n");
  EXPECT_EQ(limits.reached("pay"), "its memory limit of 1048576 bytes");
  EXPECT_EQ(limits.reached("pay"), std::nullopt);
  EXPECT_EQ(limits.reached("other"), std::nullopt);
}

TEST(CgroupLimitsTest, WritesTheV1HierarchiesFilesAndJoinsThem) {
  ScopedTempDir temp;
  const fs::path fake = temp.path();
  const std::string name = cgroupNameFor("/r");
  const std::string mountinfo =
      "40 32 0:37 / " + (fake / "pids").string() +
      " rw,relatime - cgroup cgroup rw,pids\n"
      "36 32 0:33 / " +
      (fake / "memory").string() +
      " rw,relatime - cgroup cgroup rw,memory\n"
      "33 32 0:30 / " +
      (fake / "cpu,cpuacct").string() +
      " rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
      "42 32 0:39 / /x/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string own =
      "8:pids:/\n4:memory:/sandbox\n1:cpu,cpuacct:/\n0::/\n";
  const fs::path pids = fake / "pids" / name;
  const fs::path memory = fake / "memory/sandbox" / name;
  const fs::path cpu = fake / "cpu,cpuacct" / name;
  for (const fs::path& base : {pids, memory, cpu}) {
    controlFiles(base, {"cgroup.procs"});
  }
  controlFiles(pids / "pay", {"cgroup.procs", "pids.max", "pids.events"});
  controlFiles(memory / "pay",
               {"cgroup.procs", "memory.limit_in_bytes",
                "memory.memsw.limit_in_bytes", "memory.oom_control"});
  controlFiles(cpu / "pay", {"cgroup.procs", "cpu.shares"});

  CgroupLimits limits;
  std::vector<std::string> notes;
  // A v2 directory without controllers (a hybrid machine) adds none.
  const fs::path unified = fake / "unified" / name;
  controlFiles(unified, {"cgroup.subtree_control"});
  limits.open("/r", unified, mountinfo, own,
              [&](const std::string& note) { notes.push_back(note); });
  EXPECT_TRUE(notes.empty()) << notes.front();
  auto joins = limits.apply("pay", kLimits);
  ASSERT_TRUE(joins) << joins.error().message();
  EXPECT_EQ(joins->size(), 3u);
  EXPECT_EQ(readFile(pids / "pay/pids.max"), "64");
  EXPECT_EQ(readFile(memory / "pay/memory.limit_in_bytes"), "1048576");
  EXPECT_EQ(readFile(memory / "pay/memory.memsw.limit_in_bytes"), "1048576");
  EXPECT_EQ(readFile(cpu / "pay/cpu.shares"), "512");

  writeFile(memory / "pay/memory.oom_control",
            "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n");
  EXPECT_EQ(limits.reached("pay"), "its memory limit of 1048576 bytes");
  writeFile(pids / "pay/pids.events", "max 1\n");
  EXPECT_EQ(limits.reached("pay"), "its limit of 64 tasks");
}

TEST(CgroupLimitsTest, SaysWhichLimitsTheMachineCannotSet) {
  ScopedTempDir temp;
  CgroupLimits limits;
  std::vector<std::string> notes;
  limits.open("/r", std::nullopt, "", "0::/\n",
              [&](const std::string& note) { notes.push_back(note); });
  EXPECT_FALSE(limits.any());
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "no pids controller: integrations run without that "
                       "limit",
                       "no memory controller: integrations run without that "
                       "limit",
                       "no cpu controller: integrations run without that "
                       "limit"}));
  auto joins = limits.apply("pay", kLimits);
  ASSERT_TRUE(joins);
  EXPECT_TRUE(joins->empty());
}

TEST(CgroupLimitsTest, ConvertsAndReads) {
  EXPECT_EQ(sharesForWeight(100), 1024u);
  EXPECT_EQ(sharesForWeight(1), 10u);
  EXPECT_EQ(sharesForWeight(10000), 102400u);
  EXPECT_EQ(flatKey("max 3\n", "max"), 3u);
  EXPECT_EQ(flatKey("oom 1\noom_kill 7\n", "oom_kill"), 7u);
  EXPECT_EQ(flatKey("oom_kill 7\n", "oom"), 0u);
  EXPECT_EQ(flatKey("", "max"), 0u);
}

TEST(ResourceLimitsTest, AsksWithinTheBounds) {
  const LimitBounds bounds{{100, 1000, 100}, {200, 2000, 300}};
  struct Case {
    ResourceAsk ask;
    ResourceLimits given;
    std::vector<std::string> cut;
  };
  const std::vector<Case> cases = {
      {{}, {100, 1000, 100}, {}},
      {{50, 1500, 300}, {50, 1500, 300}, {}},
      {{201, std::nullopt, 301},
       {200, 1000, 300},
       {"pidsMax 201 cut to 200", "cpuWeight 301 cut to 300"}},
      {{std::nullopt, 5000, std::nullopt},
       {100, 2000, 100},
       {"memoryMax 5000 cut to 2000"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> cut;
    const ResourceLimits given = limitsFor(bounds, c.ask, cut);
    EXPECT_EQ(given.pidsMax, c.given.pidsMax);
    EXPECT_EQ(given.memoryMax, c.given.memoryMax);
    EXPECT_EQ(given.cpuWeight, c.given.cpuWeight);
    EXPECT_EQ(cut, c.cut);
  }
}

}  // namespace
}  // namespace vorlo::service

// Finding the cgroup v2 hierarchy and a process's place in it.
#include "service/run/cgroup.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace vorlo::service {
namespace {

TEST(CgroupTest, FindsTheUnifiedMount) {
  struct Case {
    std::string mountinfo;
    std::optional<std::filesystem::path> mount;
  };
  const std::string v1 =
      "30 25 0:26 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup "
      "rw,memory\n";
  for (const Case& c : std::vector<Case>{
           // Only cgroup v2.
           {"29 23 0:25 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 "
            "cgroup2 rw\n",
            "/sys/fs/cgroup"},
           // Hybrid: v1 controllers and v2 beside them.
           {v1 + "35 25 0:31 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 "
                 "rw\n",
            "/sys/fs/cgroup/unified"},
           {v1, std::nullopt},
           // An escaped mount point is not guessed at.
           {"29 23 0:25 / /odd\\040place rw - cgroup2 cgroup2 rw\n",
            std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(cgroup2Mount(c.mountinfo), c.mount) << c.mountinfo;
  }
}

TEST(CgroupTest, ReadsTheUnifiedPath) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  for (const Case& c : std::vector<Case>{
           {"0::/system.slice/installer.service\n",
            "/system.slice/installer.service"},
           {"4:memory:/x\n1:cpu:/\n0::/\n", "/"},
           {"4:memory:/x\n", std::nullopt},
       }) {
    EXPECT_EQ(unifiedCgroupPath(c.text), c.path) << c.text;
  }
}

// The service's cgroup on cgroup v2, made of plain files: it moves into its
// leaf and enables the limits' controllers for the integrations.
TEST(CgroupTest, TheServiceMovesIntoItsLeafAndEnablesTheLimits) {
  vorlo::test::ScopedTempDir temp;
  const std::filesystem::path own = temp.path() / "unit.service";
  const std::string name = cgroupNameFor("/r");
  const std::filesystem::path base = own / name;
  const std::filesystem::path leaf = own / (name + ".service");
  for (const auto& dir : {base, leaf}) std::filesystem::create_directories(dir);
  vorlo::test::writeFile(own / "cgroup.controllers",
                         "cpuset cpu io memory pids\n");
  for (const auto& file :
       {own / "cgroup.subtree_control", base / "cgroup.subtree_control",
        leaf / "cgroup.procs"}) {
    vorlo::test::writeFile(file, "");
  }
  enableLimitControllers(own, base, leaf, {4242});
  EXPECT_EQ(vorlo::test::readFile(leaf / "cgroup.procs"), "4242");
  EXPECT_EQ(vorlo::test::readFile(own / "cgroup.subtree_control"),
            "+cpu +memory +pids");
  EXPECT_EQ(vorlo::test::readFile(base / "cgroup.subtree_control"),
            "+cpu +memory +pids");

  // Where the cgroup offers none of them, nothing moves.
  vorlo::test::writeFile(own / "cgroup.controllers", "cpuset io\n");
  vorlo::test::writeFile(leaf / "cgroup.procs", "");
  enableLimitControllers(own, base, leaf, {4242});
  EXPECT_EQ(vorlo::test::readFile(leaf / "cgroup.procs"), "");

  // A service started again in its leaf counts from the cgroup above it.
  EXPECT_EQ(
      serviceCgroup("/sys/fs/cgroup",
                    "/system.slice/unit.service/" + name + ".service", "/r"),
      "/sys/fs/cgroup/system.slice/unit.service");
  EXPECT_EQ(serviceCgroup("/sys/fs/cgroup", "/system.slice/unit.service", "/r"),
            "/sys/fs/cgroup/system.slice/unit.service");
  EXPECT_EQ(serviceCgroup("/sys/fs/cgroup", "/", "/r"), "/sys/fs/cgroup");
}

}  // namespace
}  // namespace vorlo::service

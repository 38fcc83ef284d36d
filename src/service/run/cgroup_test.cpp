// Finding the cgroup v2 hierarchy and a process's place in it.
#include "service/run/cgroup.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorlo::service

// Confinement plans, and one carried out in a child (as root).
#include "service/run/confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using Kind = ConfineStep::Kind;
using vorlo::test::ScopedTempDir;

// The index of the first step of `kind` at `target`, -1 when none.
int find(const ConfinePlan& plan, Kind kind, const std::string& target = {}) {
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    if (plan.steps[i].kind == kind &&
        (target.empty() || plan.steps[i].target == target)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

TEST(ConfinementTest, KeepsWhatLiesBelowAPrivateFolderAndOpensOnlyWhatItMay) {
  ScopedTempDir temp;
  const fs::path root = fs::canonical(temp.path());
  const fs::path program = root / "integrations/pay/v1.0.0";
  const fs::path logs = program / "logs";
  fs::create_directories(logs);
  fs::permissions(root / "integrations", fs::perms(0711));
  Confinement confinement;
  confinement.visible = {program};
  confinement.writable = {logs};
  confinement.devices = {"/dev/null", "/dev/vorlo-no-such-device"};
  confinement.tmpBytes = 1048576;
  confinement.user = 60123;
  confinement.group = 60123;
  std::vector<std::string> leftOut;
  auto plan = planConfinement(confinement, leftOut);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(leftOut, std::vector<std::string>{
                         "/dev/vorlo-no-such-device is not a device on this "
                         "machine"});
  ASSERT_FALSE(plan->steps.empty());
  EXPECT_EQ(plan->steps.front().kind, Kind::kUnshare);
  EXPECT_EQ(plan->steps.back().kind, Kind::kProc);
  EXPECT_EQ(plan->slots, 2);

  const int tmp = find(*plan, Kind::kTmpfs, "/tmp");
  ASSERT_GE(tmp, 0);
  EXPECT_EQ(plan->steps[static_cast<std::size_t>(tmp)].data,
            "mode=1777,size=1048576");
  if (root.string().starts_with("/tmp/")) {
    // Made again in the private /tmp with the modes of the originals, then
    // bound there.
    const int made =
        find(*plan, Kind::kMkdir, (root / "integrations").string());
    ASSERT_GE(made, 0);
    EXPECT_GT(made, tmp);
    EXPECT_EQ(plan->steps[static_cast<std::size_t>(made)].mode, 0711u);
    EXPECT_GT(find(*plan, Kind::kBindKept, program.string()), made);
  }
  const int readOnly = find(*plan, Kind::kReadOnly);
  ASSERT_GE(readOnly, 0);
  for (const std::string& open :
       {logs.string(), std::string("/tmp"), std::string("/dev/shm")}) {
    EXPECT_GT(find(*plan, Kind::kWritable, open), readOnly) << open;
  }
  EXPECT_EQ(find(*plan, Kind::kWritable, program.string()), -1);
  // The device asked for is the integration's, read and write only.
  const auto device = std::find_if(
      plan->steps.begin(), plan->steps.end(), [](const ConfineStep& step) {
        return step.kind == Kind::kNode && step.target == "/dev/null" &&
               step.owner == 60123;
      });
  ASSERT_NE(device, plan->steps.end());
  EXPECT_EQ(device->mode, static_cast<mode_t>(S_IFCHR | 0600));
}

TEST(ConfinementTest, AConfinedChildWritesOnlyWhereItMay) {
  if (::geteuid() != 0 || !canConfine()) {
    GTEST_SKIP() << "needs root and mount namespaces";
  }
  ScopedTempDir temp;
  const fs::path open = fs::canonical(temp.path()) / "open";
  const fs::path closed = fs::canonical(temp.path()) / "closed";
  fs::create_directories(open);
  fs::create_directories(closed);
  Confinement confinement;
  confinement.visible = {closed};
  confinement.writable = {open};
  std::vector<std::string> leftOut;
  auto plan = planConfinement(confinement, leftOut);
  ASSERT_TRUE(plan) << plan.error().message();
  const pid_t child = ::fork();
  if (child == 0) {
    if (runConfinement(*plan) >= 0) ::_exit(10);
    const auto creates = [](const fs::path& path) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd >= 0) ::close(fd);
      return fd >= 0 ? 0 : errno;
    };
    if (creates(open / "ok") != 0) ::_exit(11);
    if (creates(closed / "no") != EROFS) ::_exit(12);
    if (creates("/var/lib/vorlo-confinement-probe") != EROFS) ::_exit(13);
    if (creates("/tmp/private") != 0) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(open / "ok"));
  EXPECT_FALSE(fs::exists(closed / "no"));
  EXPECT_FALSE(fs::exists("/tmp/private"));
}

}  // namespace
}  // namespace vorlo::service

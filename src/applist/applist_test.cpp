// The update list is opened for reading only: a till needs no more than
// read rights on it.
#include "applist/applist.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "test_support.h"

namespace vorlo {
namespace {

// Runs `check` in a child process as the unprivileged user "nobody" (uid
// 65534), where file permissions apply; gives its exit status.
int asNobody(const std::function<int()>& check) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    _exit(check());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(UpdateList, ReadRightsSuffice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  test::ScopedTempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const auto list = dir.path() / "update.yaml";
  test::writeFile(list, "All:\n  - name: app-a\n    version: v1.0.0\n");
  std::filesystem::permissions(list, std::filesystem::perms(0444));

  EXPECT_EQ(asNobody([&] {
              uniFilerInput input;
              input.fileName = list.string();
              auto apps = getRequireApps(input);
              if (!apps) return 1;
              return *apps == requiredApps{{"app-a", "v1.0.0"}} ? 0 : 2;
            }),
            0);
  // The same user could not open it for writing, as the run log and the
  // example file are opened.
  EXPECT_EQ(asNobody([&] {
              auto file = newUniFiler({list.string(), "", "", 0, false});
              if (file) return 1;
              return file.error().message() ==
                             "opening a file, error: Permission denied"
                         ? 0
                         : 2;
            }),
            0);
}

}  // namespace
}  // namespace vorlo

/*
 * Compares sambaUrl's exact output for plain, empty, reserved and non-ASCII input.
 */
#include "platform/samba_url.h"

#include <gtest/gtest.h>

namespace vorlo::platform {
namespace {

TEST(SambaUrl, KeepsHostShareAndPathWhatTheyAre) {
  EXPECT_EQ(sambaUrl("srv", "dept", "lists\\update.yaml"),
            "smb://srv/dept/lists/update.yaml");
  EXPECT_EQ(sambaUrl("127.0.0.1", "share", ""), "smb://127.0.0.1/share/");
  EXPECT_EQ(sambaUrl("ann:pw@srv", "a b", "x%y\\q?#@;.txt"),
            "smb://ann%3Apw%40srv/a%20b/x%25y/q%3F%23%40%3B.txt");
  // The literal is split because f is a hex digit and would otherwise extend the \xbc escape.
  EXPECT_EQ(sambaUrl("srv", "d",
                     "Pr\xc3\xbc"
                     "fung"),
            "smb://srv/d/Pr%C3%BCfung");
}

}  // namespace
}  // namespace vorlo::platform

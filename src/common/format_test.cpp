/*
 * Pins down how message forms are filled and how a wrapped error relates to its cause.
 */
#include "common/format.h"

#include <gtest/gtest.h>

namespace vorlo {
namespace {

TEST(FillForm, ReplacesVerbsInOrderAndKeepsPercentInArguments) {
  EXPECT_EQ(fillForm("a %s b %v c", {"1", "2"}), "a 1 b 2 c");
  // An inserted argument is not scanned for verbs again, so its own %s stays.
  EXPECT_EQ(fillForm("%s", {"100% done %s"}), "100% done %s");
  EXPECT_EQ(fillForm("no verbs", {}), "no verbs");
  EXPECT_EQ(fillForm("50%% of %s", {"x"}), "50% of x");
}

TEST(WrapError, KeepsCauseAndFillsItsText) {
  const Error cause("connection refused");
  const Error wrapped = wrapError("intaller not reachable; %w", cause);
  EXPECT_EQ(wrapped.message(), "intaller not reachable; connection refused");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(wrapped.cause()->sameAs(cause));
  // Equal text does not make two errors the same.
  EXPECT_FALSE(Error("x").sameAs(Error("x")));
}

}  // namespace
}  // namespace vorlo

/*
 * Checks how errors are wrapped with context, keep their cause and kind, and leave a function
 * early through BREV_TRY.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace brev {
namespace {

Result<int> parsePositive(int v) {
  if (v <= 0) return Failf("not positive: {}", v);
  return v;
}

Result<int> doubled(int v) {
  // On failure BREV_TRY returns the error from this function and the doubling is skipped: 4 gives
  // 8, -1 gives the error of parsePositive.
  int x = BREV_TRY(parsePositive(v));
  return 2 * x;
}

TEST(ErrorTest, WrapKeepsCauseAndRendersFullText) {
  Error cause("file not found");
  cause.WithKind("NotFound");
  Error wrapped = Error::Wrap("failed to init logger: {}", cause);
  EXPECT_EQ(wrapped.message(), "failed to init logger: file not found");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.root().message(), "file not found");
  EXPECT_TRUE(wrapped.Is("NotFound"));
  EXPECT_FALSE(wrapped.Is("AlreadyExists"));
}

TEST(ErrorTest, WrapWithABrokenContextStillCarriesTheCause) {
  // The brace is never closed, so this is no valid format string; the context stays as written and
  // the cause is appended.
  Error wrapped = Error::Wrap("cannot open /tmp/{odd", Error("permission denied"));
  EXPECT_EQ(wrapped.message(), "cannot open /tmp/{odd: permission denied");
  EXPECT_EQ(wrapped.root().message(), "permission denied");
}

TEST(ErrorTest, TryPropagatesErrorsAndValues) {
  EXPECT_EQ(*doubled(4), 8);
  auto failed = doubled(-1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "not positive: -1");
}

}  // namespace
}  // namespace brev

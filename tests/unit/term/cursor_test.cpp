/*
 * Checks the escape sequences that move the cursor and erase lines, comparing what a call returns
 * with what reaches the captured output. The Cursor methods take the silent flag as an argument
 * and return errors, while the free functions follow the configured setting and log their errors.
 */
#include "term/cursor.h"

#include <gtest/gtest.h>

#include "term/terminal_fakes.h"

namespace brev {
namespace {

using testing::CaptureOutput;

class CursorTest : public ::testing::Test {
 protected:
  ScopedService<TerminalOutput, CaptureOutput> out{std::make_unique<CaptureOutput>()};
  ScopedService<Cursor> cursorService{DefaultService<Cursor>::Make()};
  // Members are built in order, so this reference is taken after cursorService has installed the
  // instance it refers to.
  Cursor& cursor = Services::Get<Cursor>();
};

TEST_F(CursorTest, MovesWriteTheirSequenceAndReturnIt) {
  struct Case {
    std::string name;
    std::function<Result<std::string>()> call;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"down 2", [&] { return cursor.MoveDown(false, 2); }, "\x1b[2B"},
      {"up 12", [&] { return cursor.MoveUp(false, 12); }, "\x1b[12A"},
      {"up 0", [&] { return cursor.MoveUp(false, 0); }, "\x1b[0A"},
      {"erase", [&]() -> Result<std::string> { return cursor.EraseCurrentLine(false); },
       "\x1b[2K\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = c.call();
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, c.bytes);
    EXPECT_EQ(out->Take(), c.bytes);
  }
}

// Both calls run before the loop body starts, so the empty output at the end covers the two of
// them.
TEST_F(CursorTest, NegativeCountIsRefusedWithoutWriting) {
  for (auto result : {cursor.MoveUp(false, -1), cursor.MoveDown(false, -1)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "invalid n lines parameter");
  }
  EXPECT_EQ(out->Take(), "");
}

TEST_F(CursorTest, RestoreCursorToEndingMovesBelowTheBar) {
  // The return value holds just the movement; the line feed written after it is not part of it.
  EXPECT_EQ(cursor.RestoreCursorToEnding(false), "\x1b[3B");
  EXPECT_EQ(out->Take(), "\x1b[3B\n");
}

TEST_F(CursorTest, SilentWritesNothing) {
  EXPECT_EQ(cursor.EraseCurrentLine(true), "");
  EXPECT_EQ(cursor.MoveUp(true, 3), "");
  // Silence is looked at before the count, so -1 yields an empty string here and not an error.
  EXPECT_EQ(cursor.MoveDown(true, -1), "");
  EXPECT_EQ(cursor.RestoreCursorToEnding(true), "");
  EXPECT_EQ(out->Take(), "");
}

TEST_F(CursorTest, PlainMovesFollowTheSilentSettingAndLogFailures) {
  testing::ScopedRecordingLogger logger;
  {
    testing::ScopedSilent loud(false);
    MoveDown(2);
    MoveUp(1);
    MoveUp(-1);
    EXPECT_EQ(out->Take(), "\x1b[2B\x1b[1A");
    ASSERT_EQ(logger->entries.size(), 1u);
    EXPECT_EQ(logger->entries[0].level, LogLevel::Error);
    EXPECT_EQ(logger->entries[0].message, "invalid n lines parameter");
  }
  {
    testing::ScopedSilent silent(true);
    MoveDown(2);
    MoveUp(-1);
    EXPECT_EQ(out->Take(), "");
    // The count is still the one entry from the block above: a silent call does not log a bad
    // count either.
    EXPECT_EQ(logger->entries.size(), 1u);
  }
}

}  // namespace
}  // namespace brev

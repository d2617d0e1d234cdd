/*
 * Follows a progress bar through its life of init, increments, clear and end, checking the exact
 * bytes written and the step count kept. Most cases swap the drawing component for one that writes
 * markers, so cursor movement can be told apart from drawing; others use the real component or
 * test its rendering alone. The bar works relative to the cursor's line, so the order of moves,
 * drawing and erasing is part of what is checked. Silence suppresses both output and counting,
 * while output that is not a terminal suppresses output alone.
 */
#include "term/default_progress_bar.h"

#include <gtest/gtest.h>

#include "term/cursor.h"
#include "term/default_spinner.h"
#include "term/terminal_fakes.h"
#include "term/text_progress_bar.h"

namespace brev {
namespace {

using testing::CaptureOutput;
using testing::ScopedSilent;

constexpr std::string_view erase = "\x1b[2K\r";
// Goes up a line and erases it, twice over, leaving the cursor at the start of the upper line.
const std::string upErase2 = "\x1b[1A\x1b[2K\r\x1b[1A\x1b[2K\r";

// A progress bar whose component writes markers such as "<add 3>" instead
// of drawing, so the tests see exactly where the bar is touched.
struct MarkerBar {
  MarkerBar() {
    // The functions capture `this`, so a MarkerBar must stay where it was built; a copy would
    // still write to the original's fields.
    bar.pbarNew = [this](int64_t total) -> DefaultProgressBar::Handle {
      created.push_back(total);
      if (failNew) return nullptr;
      // The value is irrelevant: a non-null handle is what tells the bar that a component exists.
      return std::make_shared<int>(0);
    };
    bar.pbarAdd = [this](const DefaultProgressBar::Handle&, int64_t n) -> Result<void> {
      if (failAdd) return Fail("bar is broken");
      TerminalWrite("<add " + std::to_string(n) + ">");
      return {};
    };
    bar.pbarClear = [](const DefaultProgressBar::Handle&) -> Result<void> {
      TerminalWrite("<clear>");
      return {};
    };
    bar.pbarRenderBlank = [this](const DefaultProgressBar::Handle&) -> Result<void> {
      if (failBlank) return Fail("cannot draw");
      TerminalWrite("<blank>");
      return {};
    };
  }

  DefaultProgressBar bar;
  std::vector<int64_t> created;
  bool failNew = false;
  bool failAdd = false;
  bool failBlank = false;
};

class ProgressBarTest : public ::testing::Test {
 protected:
  // The capture is installed before the marker bar is built, and it outlives the bar because
  // members are destroyed in reverse order.
  ScopedService<TerminalOutput, CaptureOutput> out{std::make_unique<CaptureOutput>()};
  ScopedSilent loud{false};
  MarkerBar marker;
  DefaultProgressBar& bar = marker.bar;
};

TEST_F(ProgressBarTest, InitDrawsBlankBarTwoLinesBelowTheCursor) {
  ASSERT_TRUE(bar.InitProgressBar(3));
  EXPECT_EQ(out->Take(), "\n\n\n" + std::string(erase) + "<blank>\x1b[2A" + std::string(erase));
  EXPECT_EQ(marker.created, std::vector<int64_t>{3});
  EXPECT_EQ(bar.stepsHaveDone, 0);
  EXPECT_EQ(bar.totalSteps, 3);
}

TEST_F(ProgressBarTest, IncrementByStopsAtTheTotalAndFullBarDoesNothing) {
  ASSERT_TRUE(bar.InitProgressBar(3));
  out->Take();

  // Three steps remain, so 5 is cut to 3 and the component is told to add 3, not 5.
  EXPECT_EQ(bar.IncrementBy(5), 3);
  EXPECT_EQ(out->Take(), "\x1b[1B<add 3>" + upErase2);

  // A full bar returns its total without calling the component or moving the cursor.
  EXPECT_EQ(bar.Increment(), 3);
  EXPECT_EQ(bar.End(), 3);
  EXPECT_EQ(out->Take(), "");
}

// Two of four steps are done, so End adds the missing 2 in one call. It goes down 2 lines and back
// up 2, erasing the line it returns to but not the bar.
TEST_F(ProgressBarTest, EndFillsTheRestFromTwoLinesDown) {
  ASSERT_TRUE(bar.InitProgressBar(4));
  EXPECT_EQ(bar.Increment(), 1);
  EXPECT_EQ(bar.Increment(), 2);
  out->Take();

  EXPECT_EQ(bar.End(), 4);
  EXPECT_EQ(out->Take(), "\x1b[2B<add 2>\x1b[2A" + std::string(erase));
}

TEST_F(ProgressBarTest, ClearErasesTheBarAndTheTwoLinesAbove) {
  ASSERT_TRUE(bar.InitProgressBar(2));
  out->Take();
  ASSERT_TRUE(bar.Clear());
  EXPECT_EQ(out->Take(), "\x1b[1B<clear>" + upErase2);
}

TEST_F(ProgressBarTest, WithoutABarNothingMovesOrIsDrawn) {
  // Commands that never started a bar still call Clear when a step fails.
  EXPECT_TRUE(bar.Clear());
  EXPECT_EQ(bar.Increment(), 0);
  EXPECT_EQ(bar.End(), 0);
  EXPECT_EQ(out->Take(), "");
}

TEST_F(ProgressBarTest, ComponentFailures) {
  // The component is created before any line feed is written, so a failed creation leaves the
  // output untouched.
  marker.failNew = true;
  auto init = bar.InitProgressBar(3);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message(), "failed to construct a new progress bar");
  EXPECT_EQ(out->Take(), "");
  EXPECT_EQ(bar.Increment(), 0);  // no bar: nothing to advance
  EXPECT_EQ(out->Take(), "");

  marker.failNew = false;
  marker.failBlank = true;
  init = bar.InitProgressBar(3);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message(), "cannot draw");

  marker.failBlank = false;
  ASSERT_TRUE(bar.InitProgressBar(3));
  ASSERT_EQ(bar.Increment(), 1);
  marker.failAdd = true;
  out->Take();
  auto inc = bar.IncrementBy(1);
  ASSERT_FALSE(inc);
  EXPECT_EQ(inc.error().message(), "bar is broken");
  // A step counts once the component has accepted it. After the failed add the count is still 1,
  // and the failing End leaves it there as well.
  EXPECT_EQ(bar.stepsHaveDone, 1);
  auto end = bar.End();
  ASSERT_FALSE(end);
  EXPECT_EQ(bar.stepsHaveDone, 1);
}

TEST_F(ProgressBarTest, SilentInstallSequenceWritesNothingAndChangesNothing) {
  // From here the default services replace the marker bar, so the silence under test is that of
  // the real implementations.
  ScopedService<ProgressBar> realBar(DefaultService<ProgressBar>::Make());
  ScopedService<SpinnerService> realSpinner(DefaultService<SpinnerService>::Make());
  ScopedSilent silent(true);
  auto& progress = Services::Get<ProgressBar>();
  auto& spinner = Services::Get<SpinnerService>();

  EXPECT_TRUE(progress.InitProgressBar(5));
  EXPECT_FALSE(spinner.StartSpinner());
  EXPECT_FALSE(spinner.IsRunning());
  EXPECT_EQ(progress.Increment(), 0);
  EXPECT_EQ(progress.IncrementBy(2), 0);
  EXPECT_FALSE(spinner.StopSpinner());
  EXPECT_TRUE(progress.Clear());
  EXPECT_EQ(progress.End(), 0);
  EXPECT_EQ(Services::Get<Cursor>().RestoreCursorToEnding(true), "");
  MoveUp(1);
  MoveDown(1);
  EXPECT_EQ(out->Take(), "");

  // Silence leaves the state alone too: no total was taken.
  auto& direct = dynamic_cast<DefaultProgressBar&>(progress);
  EXPECT_EQ(direct.totalSteps, 0);
}

// In a pipe or a file the bar still counts its steps, but neither it nor
// the cursor writes a byte: the log lines carry the progress. On a
// terminal the same sequence draws as it always has.
TEST_F(ProgressBarTest, OffATerminalTheInstallSequenceCountsAndWritesNothing) {
  struct Case {
    bool terminal;
    bool drawn;
  } cases[] = {{false, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terminal ? "terminal" : "pipe");
    out->terminal = c.terminal;
    // A fresh bar and cursor for each case keep the count of one run out of the next.
    ScopedService<ProgressBar> realBar(DefaultService<ProgressBar>::Make());
    ScopedService<Cursor> realCursor(DefaultService<Cursor>::Make());
    auto& progress = Services::Get<ProgressBar>();

    EXPECT_TRUE(progress.InitProgressBar(5));
    EXPECT_EQ(progress.Increment(), 1);
    // Clear wipes the drawing but keeps the count: 1 step before it and 2 after it make 3, and End
    // fills up to 5.
    EXPECT_TRUE(progress.Clear());
    EXPECT_EQ(progress.IncrementBy(2), 3);
    EXPECT_EQ(progress.End(), 5);
    EXPECT_EQ(progress.Increment(), 5);
    std::string restored = Services::Get<Cursor>().RestoreCursorToEnding(false);
    MoveUp(1);
    MoveDown(1);
    std::string written = out->Take();
    if (c.drawn) {
      EXPECT_EQ(restored, "\x1b[3B");
      EXPECT_NE(written.find("\x1b[1A\x1b[2K\r"), std::string::npos) << written;
      EXPECT_NE(written.find("(5/5)"), std::string::npos) << written;
    } else {
      EXPECT_EQ(restored, "");
      EXPECT_EQ(written, "");
    }
    // A refused count is refused on and off a terminal.
    auto refused = Services::Get<Cursor>().MoveUp(false, -1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid n lines parameter");
  }
}

TEST_F(ProgressBarTest, RealComponentDrawsAtFullWidth) {
  DefaultProgressBar real;
  ASSERT_TRUE(real.InitProgressBar(4));
  EXPECT_EQ(out->Take(), "\n\n\n\x1b[2K\r\r  0% |                 | (0/4)\x1b[2A\x1b[2K\r");
  ASSERT_EQ(real.IncrementBy(2), 2);
  // 30 columns: 6 for "  0% |", 7 for "| (0/4)", 17 cells of which half are full.
  std::string half;
  // 17 cells * 2 / 4 is 8.5, which is rounded down to 8 full cells and leaves 9 blank ones.
  for (int i = 0; i < 8; ++i) half += "\u2588";
  EXPECT_EQ(out->Take(), "\x1b[1B\r 50% |" + half + "         | (2/4)" + upErase2);
  ASSERT_TRUE(real.Clear());
  EXPECT_EQ(out->Take(), "\x1b[1B\r\x1b[K" + upErase2);
}

// The text around the cells takes 6 + 7 = 13 columns, so a width of 16 leaves 3 cells, and 1 of 3
// steps fills one of them. At a width of 5 nothing is left for cells, but the text is still
// written in full.
TEST(TextProgressBarTest, RenderSpansTheGivenWidth) {
  CaptureOutput out;
  TextProgressBar bar(3, out);
  struct Case {
    int64_t done;
    int columns;
    std::string line;
  };
  std::string full3 = "\u2588\u2588\u2588";
  for (const Case& c : std::vector<Case>{
           {0, 16, "  0% |   | (0/3)"},
           {3, 16, "100% |" + full3 + "| (3/3)"},
           {1, 16, " 33% |\u2588  | (1/3)"},
           {1, 5, " 33% || (1/3)"},  // narrower than the text: no cells
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(bar.Render(c.done, c.columns), c.line);
  }
}

TEST(TextProgressBarTest, UnknownWidthFallsBackToEightyColumns) {
  CaptureOutput out;
  out.columns = 0;
  TextProgressBar bar(2, out);
  ASSERT_TRUE(bar.RenderBlank());
  std::string drawn = out.Take();
  EXPECT_EQ(drawn, "\r" + bar.Render(0, 80));
  // The carriage return is the 81st byte.
  EXPECT_EQ(drawn.size(), 81u);  // all cells are spaces: one byte per column
  // Adding 5 to a total of 2 is capped by the component itself, independently of the cap in the
  // bar that uses it.
  ASSERT_TRUE(bar.Add(5));
  EXPECT_EQ(bar.Current(), 2);
}

}  // namespace
}  // namespace brev

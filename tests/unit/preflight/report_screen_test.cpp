#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "preflight/report_screen.h"

namespace brev::report {
namespace {

using ::testing::HasSubstr;

std::vector<analyze::Result> sampleResults() {
  std::vector<analyze::Result> results(3);
  results[0] = analyze::Result("Required CPUs");
  results[0].Fail("Number of CPUs Available < 2. CPUS: 1");
  results[1] = analyze::Result("DNS validation (resolv.conf)");
  results[1].Warn("resolv.conf does not have ndots:1 option").SetDetails("ndots advice");
  results[2] = analyze::Result("Required RAM");
  results[2].Pass("Total RAM ~4GB or more. TotalMemory: ~7 GB");
  return results;
}

// The first cell of `text` in the frame, or (-1, -1).
std::pair<int, int> find(const Frame& frame, const std::string& text) {
  for (int y = 0; y < frame.Height(); ++y) {
    std::string row = frame.Row(y);
    auto pos = row.find(text);
    if (pos == std::string::npos) continue;
    // Columns count characters, not bytes.
    int x = 0;
    for (std::size_t i = 0; i < pos; ++i) {
      if ((static_cast<unsigned char>(row[i]) & 0xC0) != 0x80) ++x;
    }
    return {x, y};
  }
  return {-1, -1};
}

TEST(ReportScreen, TallScreenLayout) {
  auto results = sampleResults();
  Frame frame = RenderReport(results, InitialState(results), 100, 30, "2.0.60");

  // Counts panel: margins of 2 lines and 3 cells, label white, count black
  // on its status colour.
  EXPECT_EQ(find(frame, "Errors          :  1 "), std::make_pair(3, 2));
  EXPECT_EQ(find(frame, "Warnings        :  1 "), std::make_pair(3, 3));
  EXPECT_EQ(find(frame, "Success         :  1 "), std::make_pair(3, 4));
  EXPECT_EQ(find(frame, "brevctl version : 2.0.60"), std::make_pair(3, 5));
  EXPECT_EQ(frame.At(3, 2).fg, kWhite);
  EXPECT_EQ(frame.At(21, 2).bg, kFailColor);
  EXPECT_EQ(frame.At(22, 2).fg, kBlack);
  EXPECT_EQ(frame.At(22, 2).glyph, "1");
  EXPECT_EQ(frame.At(21, 3).bg, kWarnColor);
  EXPECT_EQ(frame.At(21, 4).bg, kPassColor);
  EXPECT_EQ(frame.At(24, 2).bg, Color());

  // Banner in the right half, below one empty line, in its colour.
  auto banner = find(frame, "|___/");
  EXPECT_GE(banner.first, 50);
  EXPECT_EQ(banner.second, 4);
  EXPECT_EQ(frame.At(banner.first, banner.second).fg, kBannerColor);

  // The bordered, titled box spans the middle row; the key help the last.
  EXPECT_EQ(frame.At(0, 10).glyph, "\u250C");
  EXPECT_EQ(frame.At(99, 28).glyph, "\u2518");
  EXPECT_NE(find(frame, " Brevinode Preflight Checks ").first, -1);
  EXPECT_EQ(find(frame, " Brevinode Preflight Checks ").second, 10);
  auto help = find(frame, "(q) quit    (\u2191)(\u2193) scroll");
  EXPECT_EQ(help.second, 29);
  EXPECT_EQ(frame.At(help.first, 29).fg, kPanelText);

  // Headers on their purple background, 4 cells in.
  EXPECT_EQ(find(frame, "CHECKS"), std::make_pair(5, 11));
  EXPECT_EQ(find(frame, "DETAILS"), std::make_pair(1 + 49 + 4, 11));
  EXPECT_EQ(frame.At(1, 11).bg, kHeaderBackground);
  EXPECT_EQ(frame.At(5, 11).fg, kPanelText);

  // List: shortcuts a, b, c then q; the first item selected and untagged.
  EXPECT_EQ(find(frame, "(a)  \u2718    Required CPUs ").second, 13);
  EXPECT_EQ(find(frame, "(b)  \u2015    DNS validation (resolv.conf) ").second, 14);
  EXPECT_EQ(find(frame, "(c)  \u2714    Required RAM ").second, 15);
  EXPECT_EQ(find(frame, "(q)  Quit ").second, 16);
  auto selected = find(frame, " \u2718    Required CPUs ");
  EXPECT_EQ(frame.At(selected.first, 13).bg, kFailColor);
  EXPECT_EQ(frame.At(selected.first + 8, 13).fg, kPanelText);
  auto warned = find(frame, " \u2015    DNS");
  EXPECT_EQ(frame.At(warned.first + 1, 14).fg, kWarnColor);
  EXPECT_EQ(frame.At(warned.first + 1, 14).bg, Color());

  // Details of the selected result, with a 1-line, 3-cell margin: the
  // title in its status colour, then the message two lines below.
  auto details = find(frame, "Number of CPUs Available < 2. CPUS: 1");
  EXPECT_EQ(details.first, 53);
  EXPECT_EQ(details.second, 16);
  EXPECT_EQ(frame.At(details.first, 14).glyph, "\u2718");
  EXPECT_EQ(frame.At(details.first, 14).fg, kFailColor);
  EXPECT_EQ(frame.At(details.first + 5, 14).glyph, "R");
  EXPECT_EQ(frame.At(details.first + 5, 14).fg, kWhite);
}

TEST(ReportScreen, KeysMoveTheSelectionAndQuit) {
  auto results = sampleResults();
  ReportState state = InitialState(results);

  ApplyKey(state, {KeyKind::Character, 'b'}, results);
  EXPECT_EQ(state.selected, 1u);
  EXPECT_FALSE(state.quit);
  Frame frame = RenderReport(results, state, 100, 30, "");
  auto item = find(frame, " \u2015    DNS validation (resolv.conf) ");
  EXPECT_EQ(frame.At(item.first, item.second).bg, kWarnColor);
  EXPECT_EQ(frame.At(item.first + 6, item.second).fg, kBlack);
  EXPECT_NE(find(frame, "ndots advice").first, -1);
  EXPECT_NE(find(frame, "brevctl version : dev").first, -1);
  // The failed item is tagged with its colour again.
  auto failed = find(frame, " \u2718    Required CPUs ");
  EXPECT_EQ(frame.At(failed.first + 1, failed.second).fg, kFailColor);
  EXPECT_EQ(frame.At(failed.first + 1, failed.second).bg, Color());

  ApplyKey(state, {KeyKind::Down, 0}, results);
  EXPECT_EQ(state.selected, 2u);
  ApplyKey(state, {KeyKind::Down, 0}, results);
  ApplyKey(state, {KeyKind::Down, 0}, results);
  EXPECT_EQ(state.selected, 3u);  // Quit, the last item
  frame = RenderReport(results, state, 100, 30, "");
  EXPECT_NE(find(frame, "Press to exit").first, -1);
  ApplyKey(state, {KeyKind::Up, 0}, results);
  EXPECT_EQ(state.selected, 2u);
  ApplyKey(state, {KeyKind::Enter, 0}, results);  // choosing a result only selects it
  EXPECT_FALSE(state.quit);
  ApplyKey(state, {KeyKind::Character, 'z'}, results);  // no such item
  EXPECT_EQ(state.selected, 2u);

  ApplyKey(state, {KeyKind::Character, 'q'}, results);
  EXPECT_TRUE(state.quit);
  EXPECT_EQ(state.selected, 3u);
}

TEST(ReportScreen, QuitKeepsTheTextColourOfAFailureOnWhite) {
  auto results = sampleResults();
  ReportState state = InitialState(results);
  EXPECT_EQ(state.selectedText, kPanelText);
  ApplyKey(state, {KeyKind::Down, 0}, results);
  EXPECT_EQ(state.selectedText, kBlack);
  ApplyKey(state, {KeyKind::Character, 'a'}, results);
  EXPECT_EQ(state.selectedText, kPanelText);

  results.erase(results.begin() + 1, results.end());  // one failure, then Quit
  ApplyKey(state, {KeyKind::Down, 0}, results);
  ASSERT_EQ(state.selected, 1u);
  Frame frame = RenderReport(results, state, 80, 24, "");
  auto quit = find(frame, " Quit ");
  EXPECT_EQ(frame.At(quit.first, quit.second).bg, kSelectionWhite);
  EXPECT_EQ(frame.At(quit.first + 1, quit.second).fg, kPanelText);
}

TEST(ReportScreen, LowAndTooSmallScreens) {
  auto results = sampleResults();
  // Below 20 rows the key help shares the middle row, over the box's top,
  // and nothing of the box's title or border is left beside it.
  for (int height : {17, 19}) {
    SCOPED_TRACE(height);
    Frame low = RenderReport(results, InitialState(results), 80, height, "");
    std::string help = "(q) quit    (\u2191)(\u2193) scroll";
    std::string row = low.Row(10);
    auto at = row.find(help);
    ASSERT_NE(at, std::string::npos) << row;
    EXPECT_EQ(row.substr(0, at), std::string(at, ' '));
    EXPECT_EQ(row.substr(at + help.size()), std::string(row.size() - at - help.size(), ' '));
    EXPECT_EQ(find(low, "CHECKS").second, 11);
    EXPECT_NE(find(low, "Required CPUs").first, -1) << low.Text();
    EXPECT_EQ(low.Row(height - 1), std::string(80, ' '));
  }

  // Screens with no room for a single list row say so rather than draw an
  // empty box.
  struct Case {
    int width, height;
  };
  for (const Case& c : {Case{80, 16}, Case{80, 15}, Case{30, 10}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.width, c.height));
    Frame tiny = RenderReport(results, InitialState(results), c.width, c.height, "");
    EXPECT_THAT(tiny.Text(), HasSubstr("too small"));
    EXPECT_EQ(find(tiny, "CHECKS").first, -1);
  }
}

TEST(ReportScreen, LongListsScrollToTheSelection) {
  std::vector<analyze::Result> results;
  for (int i = 0; i < 16; ++i) {
    results.emplace_back(fmt::format("Check {:02}", i));
    results.back().Pass("ok");
  }
  ReportState state = InitialState(results);
  ApplyKey(state, {KeyKind::Character, 'r'}, results);  // the 17th letter: no such result
  EXPECT_EQ(state.selected, 0u);
  ApplyKey(state, {KeyKind::Character, 'p'}, results);  // the 16th (q is skipped)
  EXPECT_EQ(state.selected, 15u);
  Frame frame = RenderReport(results, state, 80, 18, "");
  EXPECT_NE(find(frame, "(p)").first, -1);
  EXPECT_EQ(find(frame, "(a)").first, -1);
}

}  // namespace
}  // namespace brev::report

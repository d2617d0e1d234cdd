/*
 * Draws the preflight report into a grid of cells and turns key presses into state changes,
 * without touching a terminal. RenderReport builds a new Frame on each call from the results, the
 * ReportState and the screen size; it divides the screen into rectangles, and the draw helpers
 * fill them in order, later cells replacing earlier ones. Tagged text runs through parseTagged,
 * which yields one Styled per character, and then through put, which clips at the frame's edge.
 * ApplyKey changes the state between two renderings. Both rely on Quit being the list item just
 * after the last result.
 */
#include "preflight/report_screen.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/utf8.h"
#include "term/banner.h"

namespace brev::report {
namespace {

constexpr int kMinWidth = 40;
// The counts and banner take 10 rows; below them the checks box needs its
// border, the headers and the inner grid's two lines around at least one
// list row, and the screen's last row stays free: 10 + 6 + 1.
constexpr int kMinHeight = 17;
constexpr int kTallScreen = 20;  // from here the key help gets a row of its own

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  // A size that would turn negative becomes 0, which the drawing loops treat as nothing to draw.
  // {0, 0, 40, 10} inset by (2, 3, 2, 3) gives {3, 2, 34, 6}.
  Rect inset(int top, int right, int bottom, int left) const {
    return {x + left, y + top, std::max(0, w - left - right), std::max(0, h - top - bottom)};
  }
};

// A character with its colours settled. It is counted as one cell, so the size of a StyledLine
// serves as its width in columns.
struct Styled {
  std::string glyph;
  Color fg, bg;
};
using StyledLine = std::vector<Styled>;

// The length of the character at text[at]: a byte that starts no valid
// UTF-8 sequence is a character of its own.
std::size_t characterLength(std::string_view text, std::size_t at) {
  char32_t rune = 0;
  std::size_t length = DecodeUtf8(text, at, rune);
  // Must not be 0: both callers advance by this length and would loop forever on a bad byte.
  return length == 0 ? 1 : length;
}

// Splits UTF-8 text into characters.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = characterLength(text, i);
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<Color> namedColor(const std::string& name) {
  if (name == "white") return kWhite;
  if (name == "black") return kBlack;
  // The form is checked before std::stoul runs, since stoul throws when it finds no digits and
  // stops silently at a bad one. "#FF001A" gives 0xFF001A; "#FF0" has the wrong length and is no
  // colour.
  if (name.size() == 7 && name[0] == '#' &&
      name.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos) {
    return Color::Rgb(static_cast<uint32_t>(std::stoul(name.substr(1), nullptr, 16)));
  }
  return std::nullopt;
}

// Applies a colour tag "[fg]", "[fg:bg]", "[:bg]" or "[-:-:-:-]" ("-"
// restores the default, an empty part keeps the current colour). Returns
// false when `tag` is not a colour tag, so it is shown as text.
bool applyTag(const std::string& tag, Color& fg, Color& bg, Color defaultFg, Color defaultBg) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Empty parts are kept, because the position tells foreground from background: ":#FF001A" splits
  // into "" and "#FF001A", and "-:-:-:-" into four dashes.
  for (std::size_t colon; (colon = tag.find(':', start)) != std::string::npos; start = colon + 1) {
    parts.push_back(tag.substr(start, colon - start));
  }
  parts.push_back(tag.substr(start));
  if (parts.size() > 4 || tag.empty()) return false;
  // Works on copies, so a tag that fails at a later part leaves both colours as they were:
  // "[white:oops]" changes nothing and is printed with its brackets.
  Color newFg = fg, newBg = bg;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty()) continue;
    if (i >= 2) {
      if (part != "-") return false;  // attributes and links are not used
      continue;
    }
    Color& target = i == 0 ? newFg : newBg;
    if (part == "-") {
      target = i == 0 ? defaultFg : defaultBg;
    } else if (auto color = namedColor(part)) {
      target = *color;
    } else {
      return false;
    }
  }
  fg = newFg;
  bg = newBg;
  return true;
}

// Parses text with colour tags into lines of styled characters.
std::vector<StyledLine> parseTagged(const std::string& text, Color defaultFg, Color defaultBg) {
  // Starting with one line keeps lines.back() valid even before the first line feed. A line feed
  // at the end of the text adds an empty last line.
  std::vector<StyledLine> lines(1);
  Color fg = defaultFg, bg = defaultBg;
  for (std::size_t i = 0; i < text.size();) {
    // A bracket that opens no valid tag falls through and is drawn like any other character.
    // Colours set by a tag stay in force across line feeds until another tag changes them.
    if (text[i] == '[') {
      auto close = text.find(']', i);
      if (close != std::string::npos &&
          applyTag(text.substr(i + 1, close - i - 1), fg, bg, defaultFg, defaultBg)) {
        i = close + 1;
        continue;
      }
    }
    if (text[i] == '\n') {
      lines.emplace_back();
      ++i;
      continue;
    }
    std::size_t n = characterLength(text, i);
    std::string glyph = text.substr(i, n);
    i += n;
    // A raw tab would move the terminal's cursor and shift the rest of the row, so it takes one
    // cell as a space.
    if (glyph == "\t") glyph = " ";
    lines.back().push_back({glyph, fg, bg});
  }
  return lines;
}

// Does not read tags, so brackets stay visible and one colour pair holds for the whole line.
StyledLine plain(const std::string& text, Color fg, Color bg) {
  StyledLine line;
  for (std::string& glyph : characters(text)) line.push_back({glyph, fg, bg});
  return line;
}

void put(Frame& frame, int x, int y, const Styled& styled) {
  // Frame::At does not check its range; this test is what allows the helpers to draw beyond the
  // frame's edge.
  if (!frame.Contains(x, y)) return;
  Cell& cell = frame.At(x, y);
  cell.glyph = styled.glyph;
  cell.fg = styled.fg;
  cell.bg = styled.bg;
}

// Writes spaces, so characters drawn earlier are erased as well. RenderReport relies on this to
// clear the row under the key help.
void fill(Frame& frame, Rect rect, Color bg) {
  for (int y = rect.y; y < rect.y + rect.h; ++y) {
    for (int x = rect.x; x < rect.x + rect.w; ++x) put(frame, x, y, {" ", Color(), bg});
  }
}

enum class Align { Left, Center };

// Draws tagged text into `rect`, wrapping long lines at its width; rows
// past the bottom are cut off.
void drawText(Frame& frame, Rect rect, const std::string& text, Color fg, Color bg, Align align) {
  // The wrapping loop steps by rect.w and would not end with a width of 0.
  if (rect.w <= 0) return;
  std::vector<StyledLine> wrapped;
  for (const StyledLine& line : parseTagged(text, fg, bg)) {
    // The loop below adds nothing for an empty line, so its blank row is added here; the details
    // text uses such rows to separate its parts.
    if (line.empty()) wrapped.emplace_back();
    // Cuts at characters, not at words: 25 characters at width 10 give rows of 10, 10 and 5.
    for (std::size_t start = 0; start < line.size(); start += static_cast<std::size_t>(rect.w)) {
      auto end = std::min(line.size(), start + static_cast<std::size_t>(rect.w));
      wrapped.emplace_back(line.begin() + static_cast<long>(start),
                           line.begin() + static_cast<long>(end));
    }
  }
  for (int row = 0; row < rect.h && row < static_cast<int>(wrapped.size()); ++row) {
    const StyledLine& line = wrapped[static_cast<std::size_t>(row)];
    int x = rect.x;
    // Wrapped lines are no longer than rect.w, so the shift cannot be negative. The box title has
    // 28 characters and starts at column 26 on an 80-column screen.
    if (align == Align::Center) x += (rect.w - static_cast<int>(line.size())) / 2;
    for (const Styled& styled : line) put(frame, x++, rect.y + row, styled);
  }
}

// Needs two rows and two columns to hold opposite edges. The edge loops leave out the corners,
// which are set at the end.
void drawBorder(Frame& frame, Rect rect, Color fg) {
  if (rect.w < 2 || rect.h < 2) return;
  int right = rect.x + rect.w - 1, bottom = rect.y + rect.h - 1;
  for (int x = rect.x + 1; x < right; ++x) {
    put(frame, x, rect.y, {"\u2500", fg, Color()});
    put(frame, x, bottom, {"\u2500", fg, Color()});
  }
  for (int y = rect.y + 1; y < bottom; ++y) {
    put(frame, rect.x, y, {"\u2502", fg, Color()});
    put(frame, right, y, {"\u2502", fg, Color()});
  }
  put(frame, rect.x, rect.y, {"\u250C", fg, Color()});
  put(frame, right, rect.y, {"\u2510", fg, Color()});
  put(frame, rect.x, bottom, {"\u2514", fg, Color()});
  put(frame, right, bottom, {"\u2518", fg, Color()});
}

// White stands for a result without a verdict; drawList tests for it to pick a different selection
// background.
Color statusColor(const analyze::Result& result) {
  if (result.IsPass()) return kPassColor;
  if (result.IsWarn()) return kWarnColor;
  if (result.IsFail()) return kFailColor;
  return kWhite;
}

std::string tagOf(Color color) {
  // White needs its name because it is a palette colour: its value 15 would come out as "#00000F",
  // a nearly black RGB colour. The other colours statusColor returns are RGB, and namedColor can
  // read their tags back.
  if (color == kWhite) return "white";
  return fmt::format("#{:06X}", color.value);
}

void drawCounts(Frame& frame, Rect rect, const std::vector<analyze::Result>& results,
                const std::string& version) {
  analyze::Counts counts = analyze::CountByCriticality(results);
  std::string text;
  const std::pair<const char*, std::pair<const char*, int>> rows[] = {
      {"#FF001A", {"Errors          : ", counts.failures}},
      {"#FCE94F", {"Warnings        : ", counts.warnings}},
      {"#33FF66", {"Success         : ", counts.passes}},
  };
  for (const auto& [color, row] : rows) {
    // Two tags set background and text separately, as a part that is left out keeps its colour.
    // The reset follows the second space, so the coloured patch covers the number and a space on
    // each side.
    text += fmt::format("[white]{}[:{}][black] {} [-:-:-:-]\n", row.first, color, row.second);
  }
  text +=
      fmt::format("[white]{}{}[-:-:-:-]", "brevctl version : ", version.empty() ? "dev" : version);
  drawText(frame, rect.inset(2, 3, 2, 3), text, kPanelText, Color(), Align::Left);
}

void drawBanner(Frame& frame, Rect rect) {
  std::string text = "\n";
  for (std::string_view line : kBrevinodeBannerLines) text.append(line).append("\n");
  // Centre the drawing as a block so its lines stay aligned.
  std::size_t widest = 0;
  for (std::string_view line : kBrevinodeBannerLines) widest = std::max(widest, line.size());
  // A drawing wider than the panel starts at the panel's left edge; one of 30 columns in a panel
  // of 40 starts 5 columns in.
  int left = std::max(0, (rect.w - static_cast<int>(widest)) / 2);
  drawText(frame, {rect.x + left, rect.y, rect.w - left, rect.h}, text, kBannerColor, Color(),
           Align::Left);
}

void drawHeader(Frame& frame, Rect rect, const char* title) {
  fill(frame, rect, kHeaderBackground);
  drawText(frame, rect.inset(0, 4, 0, 4), title, kPanelText, kHeaderBackground, Align::Left);
}

void drawList(Frame& frame, Rect rect, const std::vector<analyze::Result>& results,
              const ReportState& state) {
  std::size_t items = results.size() + 1;
  // Keep the selection in view.
  std::size_t offset = 0;
  // Scrolls just far enough to put the selection on the last row: with 5 rows and item 7 selected,
  // the offset is 3 and items 3 to 7 are shown.
  if (rect.h > 0 && state.selected >= static_cast<std::size_t>(rect.h)) {
    offset = state.selected - static_cast<std::size_t>(rect.h) + 1;
  }
  for (std::size_t i = offset; i < items && static_cast<int>(i - offset) < rect.h; ++i) {
    int y = rect.y + static_cast<int>(i - offset);
    bool quit = i == results.size();
    char shortcut = quit ? 'q' : kShortcuts[i];
    drawText(frame, {rect.x, y, rect.w, 1}, fmt::format("({})", shortcut), kPanelText, Color(),
             Align::Left);
    // Leaves room for the three characters of "(a)" and a gap. The height of 1 cuts a long title
    // off instead of wrapping it over the next item.
    Rect textRect{rect.x + 4, y, rect.w - 4, 1};
    if (i == state.selected) {
      std::string text =
          quit ? " Quit " : fmt::format(" {}{} ", results[i].GetIcon(), results[i].Title);
      // `quit` has to be tested first, here and above, because results[i] is past the end for the
      // Quit item.
      Color bg =
          quit || statusColor(results[i]) == kWhite ? kSelectionWhite : statusColor(results[i]);
      // The selected item skips tag parsing, so icon and title share the state's text colour on
      // the status background.
      StyledLine line = plain(text, state.selectedText, bg);
      for (int x = 0; x < textRect.w && x < static_cast<int>(line.size()); ++x) {
        put(frame, textRect.x + x, y, line[static_cast<std::size_t>(x)]);
      }
    } else if (quit) {
      drawText(frame, textRect, " Quit ", kWhite, Color(), Align::Left);
    } else {
      drawText(frame, textRect,
               fmt::format(" [{}]{}{} ", tagOf(statusColor(results[i])), results[i].GetIcon(),
                           results[i].Title),
               kWhite, Color(), Align::Left);
    }
  }
}

void drawDetails(Frame& frame, Rect rect, const std::vector<analyze::Result>& results,
                 const ReportState& state) {
  std::string text;
  // An index equal to results.size() means Quit, which has no result to read. With no results at
  // all, this is the case from the start.
  if (state.selected >= results.size()) {
    text = fmt::format("[white]{}\n\n{}", "Quit", "Press to exit");
  } else {
    const analyze::Result& r = results[state.selected];
    // The status colour applies to the icon, and "[white]" ends it. Message and details are parsed
    // for tags too, so a valid tag inside them takes effect.
    text = fmt::format("[{}]{}[white]{}\n\n{}\n\n{}", tagOf(statusColor(r)), r.GetIcon(), r.Title,
                       r.Message, r.Details);
  }
  drawText(frame, rect.inset(1, 3, 1, 3), text, kPanelText, Color(), Align::Left);
}

void drawChecksBox(Frame& frame, Rect box, const std::vector<analyze::Result>& results,
                   const ReportState& state) {
  drawBorder(frame, box, kWhite);
  drawText(frame, {box.x, box.y, box.w, 1}, " Brevinode Preflight Checks ", kWhite, Color(),
           Align::Center);
  Rect inside = box.inset(1, 1, 1, 1);
  int left = inside.w / 2;
  drawHeader(frame, {inside.x, inside.y, left, 1}, "CHECKS");
  drawHeader(frame, {inside.x + left, inside.y, inside.w - left, 1}, "DETAILS");

  // The inner grid draws lines around and between its two cells.
  Rect grid{inside.x, inside.y + 1, inside.w, inside.h - 1};
  drawBorder(frame, grid, kWhite);
  // Three columns go to the vertical lines, and an odd column left over goes to the details. At 80
  // columns the grid is 78 wide, so the list gets 37, the dividing line stands at x = 39 and the
  // details get 38.
  int listWidth = (grid.w - 3) / 2;
  int split = grid.x + 1 + listWidth;
  for (int y = grid.y + 1; y < grid.y + grid.h - 1; ++y)
    put(frame, split, y, {"\u2502", kWhite, Color()});
  // The junctions come after the border and the dividing line, since they replace the plain line
  // characters there.
  put(frame, split, grid.y, {"\u252C", kWhite, Color()});
  put(frame, split, grid.y + grid.h - 1, {"\u2534", kWhite, Color()});
  Rect cells = grid.inset(1, 1, 1, 1);
  drawList(frame, {cells.x, cells.y, listWidth, cells.h}, results, state);
  drawDetails(frame, {split + 1, cells.y, grid.x + grid.w - 1 - (split + 1), cells.h}, results,
              state);
}

}  // namespace

// Negative sizes become 0. The cell count reads width_ and height_, so both must stay declared
// before cells_ in the class.
Frame::Frame(int width, int height)
    : width_(std::max(0, width)),
      height_(std::max(0, height)),
      cells_(static_cast<std::size_t>(width_ * height_)) {}

// `y` must be within the frame, as At does not check it. Glyphs may take several bytes, so the
// string can be longer than Width().
std::string Frame::Row(int y) const {
  std::string out;
  for (int x = 0; x < width_; ++x) out += At(x, y).glyph;
  return out;
}

std::string Frame::Text() const {
  std::string out;
  for (int y = 0; y < height_; ++y) out += Row(y) + "\n";
  return out;
}

void ApplyKey(ReportState& state, const Key& key, const std::vector<analyze::Result>& results) {
  std::size_t items = results.size() + 1;
  auto select = [&](std::size_t index) {
    state.selected = index;
    if (index < results.size()) {
      // Light text goes with the failure background, black with the others. The colour is stored
      // here, at the moment of selection, and drawList just uses it.
      state.selectedText = results[index].IsFail() ? kPanelText : kBlack;
    }  // Quit keeps the text colour of the previous selection.
  };
  // Choosing a result does no more than select it; Quit is the item that also ends the report.
  auto choose = [&](std::size_t index) {
    select(index);
    if (index == results.size()) state.quit = true;
  };
  switch (key.kind) {
    case KeyKind::Up:
      if (state.selected > 0) select(state.selected - 1);
      break;
    case KeyKind::Down:
      // The selection stops at both ends instead of wrapping. Since `items` includes Quit, Down
      // moves from the last of 5 results, index 4, to Quit at index 5.
      if (state.selected + 1 < items) select(state.selected + 1);
      break;
    case KeyKind::Enter: choose(state.selected); break;
    case KeyKind::Interrupt: state.quit = true; break;
    case KeyKind::Character: {
      if (key.character == 'q') {
        choose(results.size());
        break;
      }
      const char* found = std::strchr(kShortcuts, key.character);
      // std::strchr also finds the string's terminating zero, so character 0 has to be ruled out.
      if (key.character != 0 && found != nullptr) {
        auto index = static_cast<std::size_t>(found - kShortcuts);
        // A letter beyond the list is ignored: with 3 results, 'e' is index 4 and does nothing. As
        // q is left out of kShortcuts, 'r' follows 'p' directly, at index 16.
        if (index < results.size()) choose(index);
      }
      break;
    }
    case KeyKind::Other: break;
  }
}

ReportState InitialState(const std::vector<analyze::Result>& results) {
  ReportState state;
  // An empty list starts on Quit, with black text.
  state.selectedText = !results.empty() && results.front().IsFail() ? kPanelText : kBlack;
  return state;
}

Frame RenderReport(const std::vector<analyze::Result>& results, const ReportState& state, int width,
                   int height, const std::string& version) {
  Frame frame(width, height);
  if (width < kMinWidth || height < kMinHeight) {
    drawText(
        frame, {0, 0, width, height},
        fmt::format("The terminal is too small for the report ({}x{}, at least {}x{} needed).\n"
                    "Enlarge it, or press q to quit and run with --text.",
                    width, height, kMinWidth, kMinHeight),
        kPanelText, Color(), Align::Left);
    return frame;
  }
  // The rows between the top 10 and the last one. A height of 24 gives 13, so the box covers rows
  // 10 to 22 and the key help row 23; a height of 17 gives 6, rows 10 to 15.
  int middle = height - 10 - 1;
  int left = width / 2;
  drawCounts(frame, {0, 0, left, 10}, results, version);
  drawBanner(frame, {left, 0, width - left, 10});
  Rect box{0, 10, width, middle};
  drawChecksBox(frame, box, results, state);
  // On low screens the key help shares the middle row and is drawn over
  // the box's top line, which it replaces whole: no piece of the title or
  // border may stick out on either side of it. On tall ones it has the
  // last row.
  Rect help = height >= kTallScreen ? Rect{0, 10 + middle, width, 1} : Rect{0, 10, width, 1};
  fill(frame, help, Color());
  drawText(frame, help, "(q) quit    (\u2191)(\u2193) scroll", kPanelText, Color(), Align::Center);
  return frame;
}

}  // namespace brev::report

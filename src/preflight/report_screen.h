#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "preflight/result.h"

// The interactive preflight report as a pure function of the results, the
// selection and the screen size, drawn into a grid of cells that the
// terminal driver paints and tests inspect.
namespace brev::report {

struct Color {
  enum class Kind : uint8_t { Default, Rgb, Palette };
  Kind kind = Kind::Default;
  uint32_t value = 0;  // 0xRRGGBB or a palette index

  static Color Rgb(uint32_t rgb) { return {Kind::Rgb, rgb}; }
  static Color Palette(uint32_t index) { return {Kind::Palette, index}; }
  bool operator==(const Color&) const = default;
};

// Named colours of the report.
inline const Color kWhite = Color::Palette(15);
inline const Color kBlack = Color::Palette(0);
inline const Color kPassColor = Color::Rgb(0x33FF66);
inline const Color kWarnColor = Color::Rgb(0xFCE94F);
inline const Color kFailColor = Color::Rgb(0xFF001A);
inline const Color kPanelText = Color::Rgb(0xF5F5F5);
inline const Color kHeaderBackground = Color::Rgb(0x875FD7);
inline const Color kBannerColor = Color::Rgb(0xFFAF00);
inline const Color kSelectionWhite = Color::Palette(231);

struct Cell {
  std::string glyph = " ";  // one character, UTF-8
  Color fg;
  Color bg;
};

// A screen's worth of cells, row by row.
class Frame {
 public:
  Frame(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }
  Cell& At(int x, int y) { return cells_[index(x, y)]; }
  const Cell& At(int x, int y) const { return cells_[index(x, y)]; }
  bool Contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
  // The characters of row `y`, trailing spaces kept.
  std::string Row(int y) const;
  // Every row joined by line feeds.
  std::string Text() const;

 private:
  // Widened before multiplying: a large frame must not overflow int.
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(x);
  }

  int width_;
  int height_;
  std::vector<Cell> cells_;
};

// The state the operator changes: which list item is selected (0 to the
// number of results; the last is Quit) and whether the report is over.
struct ReportState {
  std::size_t selected = 0;
  Color selectedText = kBlack;  // #F5F5F5 while a failure is selected
  bool quit = false;
};

// The first (most critical) result selected.
ReportState InitialState(const std::vector<analyze::Result>& results);

enum class KeyKind { Character, Up, Down, Enter, Interrupt, Other };
struct Key {
  KeyKind kind = KeyKind::Other;
  char character = 0;
};

// Moves the selection or quits, as the list's keys do: arrows move, a
// shortcut letter selects and chooses its item, Enter chooses the selected
// item; choosing Quit (its shortcut is q) ends the report.
void ApplyKey(ReportState& state, const Key& key, const std::vector<analyze::Result>& results);

// Draws the report for `results` (sorted) with `state.selected` selected.
// `version` is shown in the counts panel ("dev" when empty).
Frame RenderReport(const std::vector<analyze::Result>& results, const ReportState& state, int width,
                   int height, const std::string& version);

// The shortcut letters of the list: a to z without q.
inline constexpr const char* kShortcuts = "abcdefghijklmnoprstuvwxyz";

}  // namespace brev::report

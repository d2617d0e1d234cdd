/*
 * Draws the bar in place: each draw sends a carriage return and a line fitted to the terminal
 * width, so the new line overwrites the previous one.
 */
#include "term/text_progress_bar.h"

#include <algorithm>

#include <fmt/format.h>

namespace brev {
namespace {

constexpr int fallbackColumns = 80;
constexpr std::string_view filledCell = "\u2588";  // full block

}  // namespace

std::string TextProgressBar::Render(int64_t done, int columns) const {
  int percent = total_ > 0 ? static_cast<int>(done * 100 / total_) : 0;
  std::string head = fmt::format("{:3d}% |", percent);
  std::string tail = fmt::format("| ({}/{})", done, std::max<int64_t>(total_, 0));
  // Every character of head and tail is one column wide.
  int cells = std::max(0, columns - static_cast<int>(head.size() + tail.size()));
  // Needs done within 0..total, or the padding count below goes negative. With total 4, done 1 and
  // 40 columns, head takes 6 and tail 7, leaving 27 cells: 6 filled, 21 blank.
  int filled = total_ > 0 ? static_cast<int>(static_cast<int64_t>(cells) * done / total_) : 0;

  std::string line = head;
  for (int i = 0; i < filled; ++i) line += filledCell;
  line.append(static_cast<size_t>(cells - filled), ' ');
  line += tail;
  return line;
}

Result<void> TextProgressBar::draw(int64_t done) {
  int columns = out_.Columns();
  if (columns <= 0) columns = fallbackColumns;
  return out_.Write("\r" + Render(done, columns));
}

Result<void> TextProgressBar::Add(int64_t n) {
  current_ = std::clamp<int64_t>(current_ + n, 0, std::max<int64_t>(total_, 0));
  return draw(current_);
}

// Leaves current_ alone, so a later Add goes on from the stored count.
Result<void> TextProgressBar::RenderBlank() { return draw(0); }

Result<void> TextProgressBar::Clear() { return out_.Write("\r\x1b[K"); }

}  // namespace brev

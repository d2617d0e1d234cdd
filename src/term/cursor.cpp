#include "term/cursor.h"

#include <fmt/format.h>

#include "config/configuration.h"
#include "log/logger.h"
#include "term/terminal_output.h"

namespace brev {
namespace {

// Cursor movements only make sense on a terminal; in a pipe or a file the
// log lines are enough and the sequences would be noise. Silent or not a
// terminal: nothing is written.
bool still(bool silent) { return silent || !Services::Get<TerminalOutput>().IsTerminal(); }

// Writes ESC [ n <direction> for n >= 0.
Result<std::string> move(bool silent, int n, char direction) {
  if (silent) return std::string();
  if (n < 0) return Fail("invalid n lines parameter");
  if (still(silent)) return std::string();
  std::string sequence = fmt::format("\x1b[{}{}", n, direction);
  TerminalWrite(sequence);
  return sequence;
}

class DefaultCursor : public Cursor {
 public:
  std::string EraseCurrentLine(bool silent) override {
    if (still(silent)) return "";
    std::string sequence = "\x1b[2K\r";
    TerminalWrite(sequence);
    return sequence;
  }

  Result<std::string> MoveDown(bool silent, int n) override { return move(silent, n, 'B'); }
  Result<std::string> MoveUp(bool silent, int n) override { return move(silent, n, 'A'); }

  std::string RestoreCursorToEnding(bool silent) override {
    if (still(silent)) return "";
    auto moved = MoveDown(silent, 3);
    if (!moved) CurrentLogger().Error(moved.error().message());
    TerminalWrite("\n");
    return moved.value_or("");
  }
};

}  // namespace

std::unique_ptr<Cursor> DefaultService<Cursor>::Make() { return std::make_unique<DefaultCursor>(); }

void MoveUp(int n) {
  auto moved = Services::Get<Cursor>().MoveUp(Config().Setting.Silent, n);
  if (!moved) CurrentLogger().Error(moved.error().message());
}

void MoveDown(int n) {
  auto moved = Services::Get<Cursor>().MoveDown(Config().Setting.Silent, n);
  if (!moved) CurrentLogger().Error(moved.error().message());
}

}  // namespace brev

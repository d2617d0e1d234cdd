#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/services.h"

namespace brev {

// Cursor movements on standard output. Each operation writes nothing and
// returns "" when `silent` is true; otherwise it returns what it wrote.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual std::string EraseCurrentLine(bool silent) = 0;
  virtual Result<std::string> MoveDown(bool silent, int n) = 0;
  virtual Result<std::string> MoveUp(bool silent, int n) = 0;
  virtual std::string RestoreCursorToEnding(bool silent) = 0;
};

template <>
struct DefaultService<Cursor> {
  static std::unique_ptr<Cursor> Make();
};

// The process-wide Cursor with the current silent setting; a failure is
// logged at error level.
void MoveUp(int n);
void MoveDown(int n);

}  // namespace brev

#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/services.h"

namespace brev {

// Where the progress bar, the spinner, the cursor and the prompts write:
// standard output in the product, a capturing fake in tests. Write may be
// called from the spinner's thread and the main thread at once.
class TerminalOutput {
 public:
  virtual ~TerminalOutput() = default;
  // Writes all of `bytes` and flushes them to the device.
  virtual Result<void> Write(std::string_view bytes) = 0;
  // True when the output is a terminal.
  virtual bool IsTerminal() = 0;
  // The terminal's width in columns, or 0 when it cannot be told.
  virtual int Columns() = 0;
  // The descriptor behind the output, for restoring the terminal from a
  // signal handler; -1 when there is none.
  virtual int FileDescriptor() { return -1; }
};

// A TerminalOutput over a stdio stream. Writes go through the stream (and
// are flushed at once), so they keep their order with anything else the
// process writes to the same stream.
class FileTerminalOutput : public TerminalOutput {
 public:
  explicit FileTerminalOutput(std::FILE* file) : file_(file) {}
  Result<void> Write(std::string_view bytes) override;
  bool IsTerminal() override;
  int Columns() override;
  int FileDescriptor() override { return fileno(file_); }

 private:
  std::FILE* file_;
};

// The default is standard output.
template <>
struct DefaultService<TerminalOutput> {
  static std::unique_ptr<TerminalOutput> Make();
};

// Writes `bytes` to the process-wide TerminalOutput; a failed write is
// dropped, as nothing useful can be said about it on that same terminal.
void TerminalWrite(std::string_view bytes);

}  // namespace brev

/*
 * Writes terminal bytes through a C stream and answers whether it is a terminal and how wide.
 */
#include "term/terminal_output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace brev {

Result<void> FileTerminalOutput::Write(std::string_view bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    // Saved first, since clearerr may change errno.
    int err = errno;
    std::clearerr(file_);
    return Fail(SystemError("write", "standard output", err));
  }
  // Flushed on each call, so sequences without a line feed show at once.
  if (std::fflush(file_) != 0) {
    int err = errno;
    std::clearerr(file_);
    return Fail(SystemError("write", "standard output", err));
  }
  return {};
}

bool FileTerminalOutput::IsTerminal() { return isatty(fileno(file_)) == 1; }

int FileTerminalOutput::Columns() {
  winsize size{};
  // Fails when the stream is not a terminal; 0 then means unknown width.
  if (ioctl(fileno(file_), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::unique_ptr<TerminalOutput> DefaultService<TerminalOutput>::Make() {
  return std::make_unique<FileTerminalOutput>(stdout);
}

void TerminalWrite(std::string_view bytes) { (void)Services::Get<TerminalOutput>().Write(bytes); }

}  // namespace brev

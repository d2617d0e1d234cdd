#include "term/password_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "common/secure_memory.h"
#include "term/terminal_restore.h"

namespace brev {
namespace {

// Switches echo off on a terminal and puts the previous settings back when
// it goes out of scope, whichever way the read ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    // Guarded first, so that Ctrl-C right after the switch finds the
    // settings to put back.
    GuardTerminalSettings(fd_, saved_);
    active_ = tcsetattr(fd_, TCSANOW, &quiet) == 0;
    if (!active_) ReleaseTerminalSettings();
  }
  ~EchoOff() {
    if (!active_) return;
    tcsetattr(fd_, TCSANOW, &saved_);
    ReleaseTerminalSettings();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

Result<std::string> ReadLineWithoutEcho(int fd) {
  EchoOff echoOff(fd);
  std::string line;
  // Room for any sensible secret; a longer one grows without leaving copies.
  line.reserve(1024);
  // One byte at a time, so nothing after the line is taken from a
  // descriptor that others read later.
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      SecureZero(line);
      return Fail(SystemError("read", "", err));
    }
    if (n == 0) {
      if (line.empty()) return Fail("EOF");
      break;
    }
    if (c == '\n') break;
    AppendWiping(line, std::string_view(&c, 1));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace brev

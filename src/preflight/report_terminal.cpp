// Drives the real terminal with the report screen: raw input, the
// alternate screen, redraws on resize, and the terminal restored on every
// way out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "cli/build_info.h"
#include "preflight/preflight_report.h"
#include "preflight/report_screen.h"

namespace brev {
namespace {

using report::Color;
using report::Frame;

// Lets signal handlers wake the poll loop: they write to [1], the loop reads from [0]. It is
// global because a handler receives no context, and -1 means not created yet; later reports reuse
// the same pipe.
int resizePipe[2] = {-1, -1};
std::atomic<bool> stopRequested{false};

extern "C" void onResize(int) {
  // The signal may land between a failed call and the check of its errno, so the value is put
  // back. A full pipe drops the byte without harm, because the bytes already waiting wake the
  // loop.
  int saved = errno;
  char byte = 'w';
  [[maybe_unused]] ssize_t n = write(resizePipe[1], &byte, 1);
  errno = saved;
}

extern "C" void onStop(int) {
  // Set before the byte is written, so a loop woken by that byte finds the flag already true.
  stopRequested = true;
  onResize(0);  // wakes the loop
}

// Rgb(0xFF001A) as text colour gives the parameters 38;2;255;0;26; Palette(15) as background gives
// 48;5;15.
std::string sgr(const Color& color, bool background) {
  switch (color.kind) {
    case Color::Kind::Default: return background ? "\x1b[49m" : "\x1b[39m";
    case Color::Kind::Palette:
      return fmt::format("\x1b[{};5;{}m", background ? 48 : 38, color.value);
    case Color::Kind::Rgb:
      return fmt::format("\x1b[{};2;{};{};{}m", background ? 48 : 38, (color.value >> 16) & 0xFF,
                         (color.value >> 8) & 0xFF, color.value & 0xFF);
  }
  return "";
}

std::string paint(const Frame& frame) {
  std::string out = "\x1b[H";
  for (int y = 0; y < frame.Height(); ++y) {
    // Each row is addressed directly, without line feeds, so a full last column or bottom row does
    // not make the screen scroll.
    out += fmt::format("\x1b[{};1H", y + 1);
    Color fg, bg;
    // Brings the terminal in line with the fresh `fg` and `bg`, whatever the previous row ended
    // with. From here on a colour code is sent just where a cell differs from the one before it.
    out += sgr(fg, false) + sgr(bg, true);
    for (int x = 0; x < frame.Width(); ++x) {
      const report::Cell& cell = frame.At(x, y);
      if (!(cell.fg == fg)) out += sgr(fg = cell.fg, false);
      if (!(cell.bg == bg)) out += sgr(bg = cell.bg, true);
      out += cell.glyph;
    }
  }
  return out + "\x1b[0m";
}

// A write may take part of the data, so it goes on from `done`. An interrupted call is repeated;
// other errors, or no progress, give false.
bool writeAll(int fd, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Decodes the keys in `bytes`: letters, Enter, Ctrl-C and the arrows.
std::vector<report::Key> decodeKeys(const std::string& bytes) {
  std::vector<report::Key> keys;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    // Arrows arrive as "\x1b[A" or "\x1bOA", depending on the terminal's cursor-key mode. A lone
    // Escape is passed on as a character, which ApplyKey ignores because it is no shortcut.
    if (c == '\x1b' && i + 2 < bytes.size() && (bytes[i + 1] == '[' || bytes[i + 1] == 'O')) {
      char code = bytes[i + 2];
      keys.push_back({code == 'A'   ? report::KeyKind::Up
                      : code == 'B' ? report::KeyKind::Down
                                    : report::KeyKind::Other,
                      0});
      // With the loop's own step this skips all three bytes.
      i += 2;
    } else if (c == '\r' || c == '\n') {
      keys.push_back({report::KeyKind::Enter, 0});
    } else if (c == '\x03') {
      keys.push_back({report::KeyKind::Interrupt, 0});
    } else {
      keys.push_back({report::KeyKind::Character, c});
    }
  }
  return keys;
}

// Raw mode and the alternate screen for as long as it lives.
class TerminalSession {
 public:
  TerminalSession(int in, int out) : in_(in), out_(out) {}
  ~TerminalSession() { restore(); }

  // raw_ becomes true once the mode is really changed, so after a failure here the destructor
  // leaves the terminal alone.
  Result<void> Start() {
    if (tcgetattr(in_, &saved_) != 0) return Fail(SystemError("tcgetattr", "", errno));
    termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    // Without ICANON bytes arrive at once instead of by line; without ISIG Ctrl-C arrives as byte
    // 3, which decodeKeys turns into Interrupt.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(in_, TCSAFLUSH, &raw) != 0) return Fail(SystemError("tcsetattr", "", errno));
    raw_ = true;
    // Switches to the alternate screen, hides the cursor and clears.
    writeAll(out_, "\x1b[?1049h\x1b[?25l\x1b[2J");
    return {};
  }

 private:
  void restore() {
    if (!raw_) return;
    writeAll(out_, "\x1b[0m\x1b[?25h\x1b[?1049l");
    // Flushing discards keys that were typed but not read, so they do not reach the shell
    // afterwards.
    tcsetattr(in_, TCSAFLUSH, &saved_);
    raw_ = false;
  }

  int in_, out_;
  termios saved_{};
  bool raw_ = false;
};

// Signal handlers for the report's lifetime, restored afterwards.
class SignalScope {
 public:
  SignalScope() {
    struct sigaction action {};
    action.sa_handler = onResize;
    sigemptyset(&action.sa_mask);
    sigaction(SIGWINCH, &action, &savedWinch_);
    action.sa_handler = onStop;
    sigaction(SIGTERM, &action, &savedTerm_);
    sigaction(SIGHUP, &action, &savedHup_);
  }
  ~SignalScope() {
    sigaction(SIGWINCH, &savedWinch_, nullptr);
    sigaction(SIGTERM, &savedTerm_, nullptr);
    sigaction(SIGHUP, &savedHup_, nullptr);
  }

 private:
  struct sigaction savedWinch_ {
  }, savedTerm_{}, savedHup_{};
};

}  // namespace

Result<void> RunInteractiveReport(const std::vector<analyze::Result>& results) {
  const int in = STDIN_FILENO, out = STDOUT_FILENO;
  if (!isatty(in) || !isatty(out)) {
    return Fail("the interactive report needs a terminal; use --text for a plain-text report");
  }
  if (resizePipe[0] < 0 && pipe2(resizePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(SystemError("pipe", "", errno));
  }
  // Cleared before the handlers are installed; clearing it later could lose a stop request.
  stopRequested = false;
  // The pipe must exist by now, as the handlers write to it. Being declared before the session,
  // this object is destroyed after it, so the handlers still catch a SIGTERM while the terminal is
  // being restored.
  SignalScope signals;
  TerminalSession session(in, out);
  BREV_CHECK(session.Start());

  report::ReportState state = report::InitialState(results);
  for (;;) {
    // The size is read again in each round, so a resize needs no more than a wake-up to be drawn.
    winsize size{};
    if (ioctl(out, TIOCGWINSZ, &size) != 0) return Fail(SystemError("ioctl TIOCGWINSZ", "", errno));
    if (!writeAll(out, paint(report::RenderReport(results, state, size.ws_col, size.ws_row,
                                                  kBuildVersion)))) {
      return Fail("the terminal was closed");
    }

    pollfd fds[2] = {{in, POLLIN, 0}, {resizePipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      // The handler's byte is still in the pipe, so the next poll returns at once.
      if (errno == EINTR) continue;
      return Fail(SystemError("poll", "", errno));
    }
    if (fds[1].revents & POLLIN) {
      char drain[64];
      // The pipe is non-blocking, so this ends when it is empty, and several signals lead to one
      // redraw.
      while (read(resizePipe[0], drain, sizeof drain) > 0) {
      }
    }
    if (stopRequested) return Fail("the report was interrupted");
    // Hang-ups and errors also lead to the read, whose failure ends the loop; ignoring them would
    // make poll return again and again.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[64];
      ssize_t n = read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail("the terminal was closed");
      // One read can hold several keys; all of them are applied before the next redraw.
      for (const report::Key& key : decodeKeys(std::string(buffer, static_cast<std::size_t>(n)))) {
        report::ApplyKey(state, key, results);
      }
      if (state.quit) return {};
    }
  }
}

}  // namespace brev

#include "term/terminal_restore.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>

namespace brev {
namespace {

// Read by the signal handler: only lock-free atomics and data published
// before them.
std::atomic<int> echoOffFd{-1};
termios savedSettings{};
std::atomic<int> hiddenCursorFd{-1};

constexpr char kShowCursor[] = "\r\x1b[K\x1b[?25h";

void restoreAndEnd(int signal) {
  if (int fd = echoOffFd.exchange(-1); fd >= 0) tcsetattr(fd, TCSANOW, &savedSettings);
  if (int fd = hiddenCursorFd.exchange(-1); fd >= 0) {
    ssize_t ignored = write(fd, kShowCursor, sizeof kShowCursor - 1);
    (void)ignored;
  }
  // End the process the way the signal would have without us.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Installed once, for the signals whose action is still the default; the
// handler does nothing beyond the default while no state is guarded.
void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int signal : {SIGINT, SIGTERM}) {
      struct sigaction current {};
      if (sigaction(signal, nullptr, &current) != 0) continue;
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = restoreAndEnd;
      sigemptyset(&action.sa_mask);
      sigaddset(&action.sa_mask, SIGINT);
      sigaddset(&action.sa_mask, SIGTERM);
      sigaction(signal, &action, nullptr);
    }
  });
}

}  // namespace

void GuardTerminalSettings(int fd, const termios& saved) {
  installHandlers();
  echoOffFd.store(-1);
  savedSettings = saved;
  echoOffFd.store(fd);
}

void ReleaseTerminalSettings() { echoOffFd.store(-1); }

void GuardHiddenCursor(int fd) {
  installHandlers();
  hiddenCursorFd.store(fd);
}

void ReleaseHiddenCursor() { hiddenCursorFd.store(-1); }

}  // namespace brev

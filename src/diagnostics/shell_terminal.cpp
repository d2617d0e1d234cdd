/*
 * Switches a terminal to raw mode and back, and runs the local side of one interactive session:
 * streams over the given descriptors and a single way to end. A caught signal travels as one byte
 * through a pipe to a watcher thread, which records it and calls End. A hang-up of the input, an
 * interrupt and the destructor lead to End as well. It cancels done_ and writes to the cancel
 * pipe, whose byte is never read, so that the watcher and a blocked reader both see it.
 */
#include "diagnostics/shell_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "kube/interruptible_input.h"

namespace brev {
namespace {

// previous_ keeps the replaced actions under the same indices.
constexpr int kSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Where the signal handler reports; one session at a time.
std::atomic<int> signalPipe{-1};

// Does only what a signal handler may: an atomic load and a write(). errno is put back because the
// interrupted code may be about to read it.
void onSignal(int signo) {
  int saved = errno;
  int fd = signalPipe.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signo);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the terminal is gone; nothing more can be shown
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Unbuffered output straight to a descriptor, so the remote shell's echo
// appears at once.
class FdOutput : public std::streambuf {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}

 protected:
  // No put area is set up, so single characters arrive here one by one. eof stands for a call
  // without a character and is answered with success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    writeAll(fd_, &ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    writeAll(fd_, s, static_cast<size_t>(n));
    return n;
  }

 private:
  int fd_;
};

// Input from a descriptor that ends when `cancelFd` becomes readable; a
// hang-up or read error of the descriptor calls `hangUp` and ends it too.
// Interrupting it ends the whole session, as a hang-up does.
class InterruptibleInput : public InterruptibleStreambuf {
 public:
  InterruptibleInput(int fd, int cancelFd, std::function<void()> hangUp)
      : fd_(fd), cancelFd_(cancelFd), hangUp_(std::move(hangUp)) {}
  void Interrupt() override { hangUp_(); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return traits_type::eof();
      }
      // Looked at before the input, so once the session has ended, keys still waiting stay unread.
      if (fds[1].revents != 0) return traits_type::eof();
      ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n > 0) {
        setg(buffer_, buffer_, buffer_ + n);
        return traits_type::to_int_type(*gptr());
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file counts as a hang-up too: read() returns 0 then.
      hangUp_();
      return traits_type::eof();
    }
  }
  std::streamsize showmanyc() override { return egptr() - gptr(); }

 private:
  int fd_;
  int cancelFd_;
  std::function<void()> hangUp_;
  char buffer_[4096];
};

// Non-blocking, so that a full pipe can't stall the signal handler or End; close-on-exec keeps
// both ends out of programs started later.
Result<void> openPipe(int& readEnd, int& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Failf("pipe: {}", std::strerror(errno));
  readEnd = fds[0];
  writeEnd = fds[1];
  return {};
}

}  // namespace

Result<std::unique_ptr<RawTerminal>> RawTerminal::Enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    return Failf("unable to switch the terminal to raw mode: {}", std::strerror(errno));
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    return Failf("unable to switch the terminal to raw mode: {}", std::strerror(errno));
  }
  return std::unique_ptr<RawTerminal>(new RawTerminal(fd, saved));
}

void RawTerminal::Restore() {
  if (restored_) return;
  restored_ = true;
  // TCSAFLUSH would drop keys typed after the shell ended; TCSANOW keeps them.
  (void)::tcsetattr(fd_, TCSANOW, &saved_);
}

Result<std::unique_ptr<ShellSession>> ShellSession::Start(int inputFd, int outputFd, int errorFd) {
  std::unique_ptr<ShellSession> session(new ShellSession());
  ShellSession& s = *session;
  BREV_CHECK(openPipe(s.cancelRead_, s.cancelWrite_));
  BREV_CHECK(openPipe(s.signalRead_, s.signalWrite_));
  // The callback and the thread keep this raw pointer. It stays valid when the unique_ptr is
  // returned, since the object itself doesn't move.
  ShellSession* self = session.get();
  s.inputBuf_ =
      std::make_unique<InterruptibleInput>(inputFd, s.cancelRead_, [self] { self->End(); });
  s.outputBuf_ = std::make_unique<FdOutput>(outputFd);
  s.errorBuf_ = std::make_unique<FdOutput>(errorFd);
  s.input_ = std::make_unique<std::istream>(s.inputBuf_.get());
  s.output_ = std::make_unique<std::ostream>(s.outputBuf_.get());
  s.errors_ = std::make_unique<std::ostream>(s.errorBuf_.get());

  // Set before the handlers are installed, so that the first signal already finds the pipe.
  signalPipe.store(s.signalWrite_);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // poll() isn't restarted even with this flag, hence the EINTR checks around it.
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &action, &s.previous_[i]);
  s.watcher_ = std::thread([self] { self->watch(); });
  return session;
}

void ShellSession::watch() {
  for (;;) {
    pollfd fds[2] = {{signalRead_, POLLIN, 0}, {cancelRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      unsigned char signo = 0;
      if (::read(signalRead_, &signo, 1) == 1) {
        int none = 0;
        // Replaces only a 0, so the first signal stays: SIGTERM after SIGINT leaves SIGINT's
        // number.
        signal_.compare_exchange_strong(none, signo);
        End();
      }
    }
    if (fds[1].revents != 0) return;
  }
}

void ShellSession::End() {
  // The exchange lets one caller through, whichever thread it is on; later calls do nothing.
  if (ended_.exchange(true)) return;
  done_.Cancel();
  unsigned char byte = 1;
  (void)!::write(cancelWrite_, &byte, 1);
}

ShellSession::~ShellSession() {
  // End has to come before the join, as its byte is what wakes the watcher. The descriptors are
  // closed last, after the thread is gone and the old signal actions are back.
  End();
  if (watcher_.joinable()) watcher_.join();
  for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  signalPipe.store(-1);
  for (int fd : {cancelRead_, cancelWrite_, signalRead_, signalWrite_}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace brev

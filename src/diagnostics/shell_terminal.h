#pragma once

#include <signal.h>
#include <termios.h>

#include <atomic>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <thread>

#include "common/error.h"
#include "kube/context.h"

namespace brev {

// The terminal on a descriptor in raw mode: keys reach the remote shell as
// typed (Ctrl-C included) and output passes unchanged. Restore() (or the
// destructor) puts the previous state back; it is safe to call twice and
// after the terminal has gone away.
class RawTerminal {
 public:
  // Fails when `fd` is not a terminal or its mode cannot be changed.
  static Result<std::unique_ptr<RawTerminal>> Enter(int fd);
  ~RawTerminal() { Restore(); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  void Restore();

 private:
  RawTerminal(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
  bool restored_ = false;
};

// The lifetime of an interactive shell session. While it exists, SIGINT,
// SIGTERM, SIGHUP and SIGQUIT no longer end the process; the first of them,
// a hang-up of the input terminal, an interrupt of Input()'s buffer, or
// End() cancels Done() and ends Input() (which then reads as end of file),
// so that the caller's exit steps run in order. At most one session exists
// at a time.
class ShellSession {
 public:
  static Result<std::unique_ptr<ShellSession>> Start(int inputFd, int outputFd, int errorFd);
  ~ShellSession();
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;

  // Cancelled once the session ends for any reason.
  const Context& Done() const { return done_; }
  std::istream& Input() { return *input_; }
  std::ostream& Output() { return *output_; }
  std::ostream& Errors() { return *errors_; }
  void End();
  // The signal that ended the session, or 0.
  int Signal() const { return signal_.load(); }

 private:
  ShellSession() = default;
  void watch();

  Context done_ = Context::WithCancel(Context::Background());
  int cancelRead_ = -1, cancelWrite_ = -1;  // readable once ended
  int signalRead_ = -1, signalWrite_ = -1;  // bytes from the signal handler
  std::atomic<int> signal_{0};
  std::atomic<bool> ended_{false};
  std::unique_ptr<std::streambuf> inputBuf_, outputBuf_, errorBuf_;
  std::unique_ptr<std::istream> input_;
  std::unique_ptr<std::ostream> output_, errors_;
  struct ::sigaction previous_[4];
  std::thread watcher_;
};

}  // namespace brev

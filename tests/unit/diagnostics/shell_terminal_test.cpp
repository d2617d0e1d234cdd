#include "diagnostics/shell_terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace brev {
namespace {

// A pseudo-terminal pair, closed at the end of the test.
struct Pty {
  int master = -1, slave = -1;
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  tcflag_t localFlags() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t.c_lflag;
  }
};

TEST(RawTerminal, SwitchesToRawAndRestoresOnceEvenWhenAskedTwice) {
  Pty pty;
  ASSERT_TRUE(pty.localFlags() & ICANON);
  {
    auto raw = RawTerminal::Enter(pty.slave);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_FALSE(pty.localFlags() & (ICANON | ECHO | ISIG));
    (*raw)->Restore();
    EXPECT_TRUE(pty.localFlags() & ICANON);
    EXPECT_TRUE(pty.localFlags() & ECHO);
  }
  EXPECT_TRUE(pty.localFlags() & ICANON);

  int devNull = ::open("/dev/null", O_RDONLY);
  EXPECT_FALSE(RawTerminal::Enter(devNull));
  ::close(devNull);
}

TEST(ShellSession, InputPassesKeysAndEndsOnASignalWithTheContextCancelled) {
  Pty pty;
  auto session = ShellSession::Start(pty.slave, pty.slave, pty.slave);
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_EQ(::write(pty.master, "ls\n", 3), 3);
  std::string line;
  std::getline((*session)->Input(), line);
  EXPECT_EQ(line, "ls");
  EXPECT_FALSE((*session)->Done().Done());

  // The process survives the signal; the session ends instead.
  ::raise(SIGTERM);
  for (int i = 0; i < 500 && !(*session)->Done().Done(); ++i) ::usleep(10000);
  EXPECT_TRUE((*session)->Done().Done());
  EXPECT_EQ((*session)->Signal(), SIGTERM);
  EXPECT_EQ((*session)->Input().get(), std::char_traits<char>::eof());
}

TEST(ShellSession, AHangUpOfTheInputEndsTheSession) {
  Pty pty;
  auto session = ShellSession::Start(pty.slave, pty.slave, pty.slave);
  ASSERT_TRUE(session) << session.error().message();
  ::close(pty.master);
  pty.master = -1;
  EXPECT_EQ((*session)->Input().get(), std::char_traits<char>::eof());
  EXPECT_TRUE((*session)->Done().Done());
  EXPECT_EQ((*session)->Signal(), 0);
}

}  // namespace
}  // namespace brev

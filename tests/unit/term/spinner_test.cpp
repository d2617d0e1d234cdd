/*
 * Exercises a spinner that draws from a background thread, from the service that starts and stops
 * it down to a single frame. Pseudo-terminals show the bytes an operator would receive, and
 * replaced start and stop functions show how the service handles its handle. The cursor is hidden
 * at the start, so each way of ending tested here must erase the line and show the cursor again: a
 * stop, destruction, process exit and a signal.
 */
#include "term/default_spinner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "term/spinner_animation.h"
#include "term/terminal_fakes.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::ScopedSilent;

// The order matters, since the drawing test expects the first three in sequence.
const std::vector<std::string> frames = {"\u284F", "\u2857", "\u2867", "\u28C7",
                                         "\u28F8", "\u28BC", "\u28BA", "\u28B9"};

std::string tick(const std::string& frame) {
  // The line is erased before the frame is drawn, and the colour is reset straight after the
  // frame, so the text keeps the terminal's own colour.
  return "\r\x1b[K\r\x1b[37m" + frame + "\x1b[0m  Running...  ";
}

// Reads what is available on `fd`, waiting at most `waitMs` for the first byte.
std::string readAvailable(int fd, int waitMs) {
  std::string bytes;
  pollfd p{fd, POLLIN, 0};
  // The full wait applies until the first byte has come; after that a zero timeout takes what is
  // ready and returns. An empty result therefore means that nothing arrived in time.
  while (poll(&p, 1, bytes.empty() ? waitMs : 0) > 0 && (p.revents & POLLIN)) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

TEST(SpinnerTest, DrawsFramesInOrderOnATerminalAndErasesOnStop) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The stream takes over the slave descriptor, so the fclose at the end closes it and no separate
  // close may follow.
  std::FILE* slaveFile = fdopen(slave, "w");
  ASSERT_NE(slaveFile, nullptr);
  ScopedService<TerminalOutput> out(std::make_unique<FileTerminalOutput>(slaveFile));
  ScopedSilent loud(false);
  // Colour codes are expected below, so NO_COLOR must be unset whatever the environment of the
  // test run holds.
  testing::ScopedEnv colour{"NO_COLOR", std::nullopt};
  DefaultSpinnerService spinner;

  EXPECT_TRUE(spinner.StartSpinner());
  EXPECT_TRUE(spinner.IsRunning());
  // Wait for the third frame, however long the machine takes.
  std::string drawn;
  // One read may bring part of a frame or several frames, so the bytes are gathered until the
  // third frame is complete.
  while (drawn.find(tick(frames[2])) == std::string::npos) {
    std::string more = readAvailable(master, 5000);
    ASSERT_FALSE(more.empty()) << "spinner stopped drawing after: " << drawn;
    drawn += more;
  }
  EXPECT_FALSE(spinner.StopSpinner());
  EXPECT_FALSE(spinner.IsRunning());
  drawn += readAvailable(master, 100);

  std::string expected = "\x1b[?25l" + tick(frames[0]) + tick(frames[1]) + tick(frames[2]);
  // More frames may have been drawn before the stop took effect, so just the beginning and the
  // ending are compared.
  EXPECT_EQ(drawn.substr(0, expected.size()), expected);
  const std::string ending = "\r\x1b[K\x1b[?25h";
  ASSERT_GE(drawn.size(), ending.size());
  EXPECT_EQ(drawn.substr(drawn.size() - ending.size()), ending);

  std::fclose(slaveFile);
  close(master);
}

TEST(SpinnerTest, NoColorDrawsTheFrameWithoutItsColour) {
  testing::CaptureOutput out;
  SpinnerAnimation animation(DefaultSpinnerOptions(), out);
  {
    testing::ScopedEnv colour{"NO_COLOR", "1"};
    // Tick is called directly, without Start, so no thread draws alongside. The same animation
    // gives both forms, which shows that NO_COLOR is looked up at each tick and not once at
    // construction.
    EXPECT_EQ(animation.Tick(frames[3]), "\r\x1b[K\r" + frames[3] + "  Running...  ");
  }
  testing::ScopedEnv colour{"NO_COLOR", std::nullopt};
  EXPECT_EQ(animation.Tick(frames[3]), tick(frames[3]));
}

TEST(SpinnerTest, NothingIsDrawnWhenOutputIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* writeEnd = fdopen(fds[1], "w");
  ASSERT_NE(writeEnd, nullptr);
  ScopedService<TerminalOutput> out(std::make_unique<FileTerminalOutput>(writeEnd));
  ScopedSilent loud(false);
  DefaultSpinnerService spinner;

  EXPECT_TRUE(spinner.StartSpinner());
  // The service counts as running even though it draws nothing, so callers see the same state on
  // and off a terminal.
  EXPECT_TRUE(spinner.IsRunning());
  EXPECT_FALSE(spinner.StopSpinner());
  // Closing flushes the stream and removes the last writer. The read then returns 0 for an empty
  // pipe instead of blocking, and would return 1 had a byte been written.
  std::fclose(writeEnd);
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), 0) << "a byte reached the pipe";
  close(fds[0]);
}

TEST(SpinnerTest, AdaptersAreCalledWithTheStartedHandle) {
  ScopedSilent loud(false);
  DefaultSpinnerService spinner;
  std::vector<std::string> calls;
  auto handle = std::make_shared<int>(7);
  spinner.start = [&] {
    calls.push_back("start");
    return handle;
  };
  spinner.stop = [&](const DefaultSpinnerService::Handle& h) {
    // Shared pointers compare by address, so this tells the started handle from another one
    // holding the same value.
    calls.push_back(h == handle ? "stop started" : "stop other");
  };

  EXPECT_FALSE(spinner.StopSpinner());  // never started: only clears the flag
  EXPECT_TRUE(spinner.StartSpinner());
  EXPECT_FALSE(spinner.StopSpinner());
  EXPECT_FALSE(spinner.StopSpinner());  // already stopped: no second stop
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop started"}));

  ScopedSilent silent(true);
  EXPECT_FALSE(spinner.StartSpinner());
  EXPECT_FALSE(spinner.IsRunning());
  // Under silence the start function is not called at all, so the list keeps its two entries.
  EXPECT_EQ(calls.size(), 2u);
}

TEST(SpinnerTest, PlainStopSpinnerStopsTheProcessWideSpinner) {
  ScopedSilent loud(false);
  ScopedService<SpinnerService, DefaultSpinnerService> spinner(
      std::make_unique<DefaultSpinnerService>());
  int stops = 0;
  // Both functions are replaced before the start, so no animation thread comes into being and the
  // stops can simply be counted.
  spinner->start = [] { return std::make_shared<int>(0); };
  spinner->stop = [&](const DefaultSpinnerService::Handle&) { ++stops; };
  spinner->StartSpinner();
  EXPECT_FALSE(StopSpinner());
  EXPECT_FALSE(spinner->IsRunning());
  EXPECT_EQ(stops, 1);
}

TEST(SpinnerAnimationTest, DestroyingARunningAnimationStopsIt) {
  testing::CaptureOutput out;
  auto first = std::make_shared<SpinnerAnimation>(DefaultSpinnerOptions(), out);
  first->Start();
  // Destroying a std::thread that is still joinable ends the program, so the destructor has to
  // join first. The output object is declared earlier and outlives the thread that writes to it.
  first.reset();  // must join its thread and erase, not abort
  std::string drawn = out.Take();
  const std::string ending = "\r\x1b[K\x1b[?25h";
  ASSERT_GT(drawn.size(), ending.size());
  EXPECT_EQ(drawn.substr(0, 6), "\x1b[?25l");
  EXPECT_EQ(drawn.substr(drawn.size() - ending.size()), ending);
}

}  // namespace
}  // namespace brev

namespace brev {
namespace {

TEST(SpinnerDeathTest, ASpinnerLeftRunningIsStoppedWhenTheProcessEnds) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The block runs in a child process, so its service and configuration changes do not reach the
  // other tests. std::exit runs exit handlers and destroys static objects, but not locals of the
  // functions still active.
  EXPECT_EXIT(
      {
        Services::Replace<TerminalOutput>(std::make_unique<FileTerminalOutput>(fdopen(slave, "w")));
        Config().Setting.Silent = false;
        Services::Get<SpinnerService>().StartSpinner();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string drawn = readAvailable(master, 5000);
  // Output may come in several pieces, so reading goes on until 100 ms pass without a byte. The
  // parent keeps its slave descriptor open meanwhile, so the master sees no hangup when the child
  // ends.
  for (std::string more; !(more = readAvailable(master, 100)).empty();) drawn += more;
  const std::string ending = "\r\x1b[K\x1b[?25h";
  ASSERT_GE(drawn.size(), ending.size()) << drawn;
  EXPECT_EQ(drawn.substr(drawn.size() - ending.size()), ending);
  close(slave);
  close(master);
}

// Ctrl-C or a kill while a step runs ends the process without its exit
// handlers; the operator's cursor must still come back.
TEST(SpinnerDeathTest, TheCursorIsShownAgainWhenASignalEndsTheProcess) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The 150 ms pause gives the spinner time to hide the cursor before the signal comes. The
    // endless pause keeps the child from leaving by a normal exit, so the signal has to end it.
    EXPECT_EXIT(
        {
          Services::Replace<TerminalOutput>(
              std::make_unique<FileTerminalOutput>(fdopen(slave, "w")));
          Config().Setting.Silent = false;
          Services::Get<SpinnerService>().StartSpinner();
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          kill(getpid(), signal);
          for (;;) pause();
        },
        ::testing::KilledBySignal(signal), "");
    std::string drawn = readAvailable(master, 5000);
    for (std::string more; !(more = readAvailable(master, 100)).empty();) drawn += more;
    const std::string ending = "\r\x1b[K\x1b[?25h";
    ASSERT_GE(drawn.size(), ending.size()) << drawn;
    // Without the hiding sequence the check of the ending would say little, as the spinner might
    // not have started drawing.
    EXPECT_NE(drawn.find("\x1b[?25l"), std::string::npos);
    EXPECT_EQ(drawn.substr(drawn.size() - ending.size()), ending);
    close(slave);
    close(master);
  }
}

}  // namespace
}  // namespace brev

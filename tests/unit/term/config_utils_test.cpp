/*
 * Tests the questions a command puts to its operator, along with the lookup of a configuration
 * directory and of operating system facts. Yes/no answers are read from a string stream, and the
 * prompt loops run against a queue of prepared passwords. The reading of a password itself is
 * tried on real descriptors: a pipe for plain input and a pseudo-terminal for echo. On a terminal
 * the rule is that echo is off during the read and back on afterwards, whether the read succeeds,
 * fails or is ended by a signal.
 */
#include "term/config_utils.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <deque>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/host_info_source.h"
#include "term/default_config_utils.h"
#include "term/password_input.h"
#include "term/terminal_fakes.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::CaptureOutput;

// The first word of the line decides, after leading blanks and without regard to case. That is why
// "yes please" is a yes while "yess" and "yeah" are not. Another word is a plain no, not an error.
TEST(GetResponseTest, WordTable) {
  struct Case {
    std::string input;
    bool yes;
  };
  for (const Case& c : std::vector<Case>{
           {"y\n", true},
           {"Y\n", true},
           {"yes\n", true},
           {"YES\n", true},
           {"  Yes  \n", true},
           {"ye\u017F\n", true},  // long s folds to s
           {"yes", true},         // last line without a line feed
           {"yeah\n", false},
           {"n\n", false},
           {"no\n", false},
           {"yes please\n", true},
           {"yess\n", false},
       }) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    ConfigUtils utils;
    utils.Input = &in;
    auto answer = utils.GetResponse();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, c.yes);
  }
}

// Blank input must stay distinct from a no: the caller gets an error, both for an empty line and
// at the end of the stream.
TEST(GetResponseTest, NoWordIsAnError) {
  for (std::string input : {"", "\n", "   \n", "  "}) {
    SCOPED_TRACE(input);
    std::istringstream in(input);
    ConfigUtils utils;
    utils.Input = &in;
    EXPECT_FALSE(utils.GetResponse());
  }
}

// The rest of a line is dropped with its answer. If "and more" stayed in the stream, the second
// call would read "and" instead of failing on the empty line.
TEST(GetResponseTest, EachAnswerIsOneLine) {
  std::istringstream in("yes and more\n\nno\n");
  ConfigUtils utils;
  utils.Input = &in;
  EXPECT_EQ(utils.GetResponse(), true);
  EXPECT_FALSE(utils.GetResponse());  // the empty second line
  EXPECT_EQ(utils.GetResponse(), false);
}

// Names are matched exactly, so "Ubuntu" is as unknown as "debian". An unknown name gives an empty
// string and no error, and the tilde for "darwin" comes back unexpanded.
TEST(SetupSystemEnvironmentTest, DirectoryPerDistribution) {
  struct Case {
    std::string distribution;
    std::string directory;
  };
  ConfigUtils utils;
  for (const Case& c : std::vector<Case>{
           {"rhel", "/etc/halvexbrev"},
           {"ol", "/etc/halvexbrev"},
           {"ubuntu", "/etc/halvexbrev"},
           {"darwin", "~/halvexbrev"},
           {"Ubuntu", ""},
           {"debian", ""},
           {"", ""},
       }) {
    SCOPED_TRACE(c.distribution);
    EXPECT_EQ(utils.SetupSystemEnvironment(c.distribution), c.directory);
  }
}

TEST(GetOsInformationTest, AnswersWhatTheHostFactsSay) {
  ConfigUtils utils;
  // Without a GetOsInfo function the call reports failure instead of invoking an empty
  // std::function, which would throw.
  EXPECT_FALSE(utils.GetOsInformation());
  utils.GetOsInfo = [] { return OsInformation{"rhel", 8.1, "amd64"}; };
  auto os = utils.GetOsInformation();
  ASSERT_TRUE(os);
  EXPECT_EQ(os->Distribution, "rhel");
  EXPECT_EQ(os->Version, 8.1);
  EXPECT_EQ(os->Architecture, "amd64");
}

TEST(GetOsInformationTest, TheDefaultAnswersWhatTheReleaseFilesSay) {
  testing::TempDir root;
  root.Write("etc/os-release", "NAME=\"Red Hat\"\nID=\"rhel\"\nVERSION_ID=\"8.10\"\n");
  ScopedService<HostInfoSource> source(std::make_unique<DefaultHostInfoSource>(
      HostRoots{root.str() + "/etc", root.str() + "/proc"}));
  auto utils = DefaultService<ConfigUtilsService>::Make();
  auto os = utils->GetOsInformation();
  ASSERT_TRUE(os) << os.error().message();
  EXPECT_EQ(os->Distribution, "rhel");
  // The version is held as a number, so "8.10" from the file becomes 8.1 and its trailing zero is
  // lost.
  EXPECT_EQ(os->Version, 8.1);
  EXPECT_EQ(os->Architecture, "amd64");

  // The same utils object must notice the changed file, so the facts cannot be cached from the
  // first call.
  root.Write("etc/os-release", "NAME=nothing\n");
  auto failed = utils->GetOsInformation();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to get linux os distribution");
}

// A ConfigUtils whose ReadPassword hands out queued answers.
class QueuedPasswords : public ConfigUtils {
 public:
  Result<std::string> ReadPassword(int fd) override {
    fds.push_back(fd);
    // An empty queue answers with an error, so a prompt loop that asks more often than the test
    // expects ends instead of spinning.
    if (answers.empty()) return Fail("EOF");
    std::string next = answers.front();
    answers.pop_front();
    return next;
  }
  std::deque<std::string> answers;
  std::vector<int> fds;
};

class PromptTest : public ::testing::Test {
 protected:
  // Both services are replaced for the length of one test, and the prompt functions under test
  // reach them without being handed either one.
  ScopedService<TerminalOutput, CaptureOutput> out{std::make_unique<CaptureOutput>()};
  ScopedService<ConfigUtilsService, QueuedPasswords> utils{std::make_unique<QueuedPasswords>()};
};

TEST_F(PromptTest, PromptPasswordAsksAgainAfterAnEmptyEntry) {
  utils->answers = {"", "s3cret"};
  EXPECT_EQ(PromptPassword("PIN: "), "s3cret");
  EXPECT_EQ(out->Take(), "PIN: PIN: ");
  // Both attempts read descriptor 0, the standard input.
  EXPECT_EQ(utils->fds, (std::vector<int>{0, 0}));
}

TEST_F(PromptTest, PromptPasswordReturnsTheReadError) {
  auto secret = PromptPassword("PIN: ");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(), "EOF");
}

// A mismatch discards both entries and begins again at the first prompt, so four answers are used
// up. Asking just for the confirmation again would compare "second" with "first".
TEST_F(PromptTest, ConfirmStartsOverAfterAMismatch) {
  utils->answers = {"first", "frist", "second", "second"};
  EXPECT_EQ(PromptPasswordWithConfirm("Pass: ", "Again: "), "second");
  EXPECT_EQ(out->Take(),
            "Pass: \nAgain: \nPasswords do not match. Please try again.\n"
            "Pass: \nAgain: \n");
}

TEST_F(PromptTest, ConfirmReturnsAnErrorOfTheSecondEntry) {
  utils->answers = {"first"};
  auto secret = PromptPasswordWithConfirm("Pass: ", "Again: ");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(), "EOF");
}

// The inner blank is kept while the carriage return and line feed are stripped.
TEST(ReadPasswordTest, ReadsOneLineFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string input = "pa ss\r\nnext line";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // With the write end closed, the unterminated last line ends at end of file; otherwise the
  // second read would block waiting for more.
  close(fds[1]);

  ConfigUtils utils;
  EXPECT_EQ(utils.ReadPassword(fds[0]), "pa ss");
  EXPECT_EQ(utils.ReadPassword(fds[0]), "next line");  // nothing past the first line was taken
  auto eof = utils.ReadPassword(fds[0]);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().message(), "EOF");
  close(fds[0]);
}

bool echoOn(int fd) {
  // The structure starts zeroed, so a failing tcgetattr reads as echo off.
  termios t{};
  tcgetattr(fd, &t);
  return (t.c_lflag & ECHO) != 0;
}

// Runs ReadLineWithoutEcho on a pseudo-terminal and types `typed` once echo
// is off; returns the result and what the terminal showed.
struct PtyRead {
  Result<std::string> result;
  std::string shown;
  bool echoRestored = false;
};

PtyRead readFromPty(const std::string& typed) {
  int master = -1, slave = -1;
  EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(echoOn(slave));
  PtyRead r{Fail("not run"), "", false};
  // The read blocks until a line arrives, so it needs its own thread while this one types. Typing
  // waits until echo is off, since bytes sent earlier would be echoed and show up in `shown`. The
  // join must come before r.result is used, because the reader thread writes it.
  std::thread reader([&] { r.result = ReadLineWithoutEcho(slave); });
  while (echoOn(slave)) std::this_thread::yield();
  EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  reader.join();
  r.echoRestored = echoOn(slave);
  // Whatever the terminal echoed is readable on the master side.
  int flags = fcntl(master, F_GETFL);
  // The slave is still open, so a blocking read would hang once the echoed bytes are drained.
  // Non-blocking mode makes it fail instead and ends the loop.
  fcntl(master, F_SETFL, flags | O_NONBLOCK);
  char buf[256];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) r.shown.append(buf, static_cast<size_t>(n));
  close(master);
  close(slave);
  return r;
}

TEST(ReadPasswordTest, TerminalEchoIsOffWhileReadingAndRestoredAfter) {
  PtyRead r = readFromPty("hunter2\n");
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(*r.result, "hunter2");
  EXPECT_EQ(r.shown.find("hunter2"), std::string::npos) << r.shown;
  EXPECT_TRUE(r.echoRestored);
}

TEST(ReadPasswordTest, EchoIsRestoredWhenTheReadFails) {
  // In line mode this character makes the pending read return zero bytes, which is reported as end
  // of file.
  PtyRead r = readFromPty("\x04");  // end of input typed at the start of a line
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "EOF");
  EXPECT_TRUE(r.echoRestored);
}

// Ctrl-C (or a kill) at a passphrase prompt ends the process; the terminal
// must not be left without echo for whatever the operator types next.
TEST(ReadPasswordDeathTest, EchoIsRestoredWhenASignalEndsThePrompt) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The block runs in a child process that shares the pseudo-terminal with the test. Its helper
    // thread waits for echo to go off, so the signal hits while the prompt is reading.
    // KilledBySignal demands that the signal itself ends the child; a handler that restored echo
    // and then called exit would not match.
    EXPECT_EXIT(
        {
          std::thread interrupt([slave, signal] {
            while (echoOn(slave)) std::this_thread::yield();
            kill(getpid(), signal);
          });
          interrupt.detach();
          (void)ReadLineWithoutEcho(slave);
          std::exit(0);  // not reached: the read waits for a line
        },
        ::testing::KilledBySignal(signal), "");
    // Terminal settings belong to the device, not to the process, so the parent sees what the dead
    // child left behind.
    EXPECT_TRUE(echoOn(slave));
    close(slave);
    close(master);
  }
}

}  // namespace
}  // namespace brev

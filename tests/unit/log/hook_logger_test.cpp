/*
 * Checks the logger that passes each entry to hooks and shows it on the terminal, from the factory
 * that reads the configuration down to a single file hook. The fixture points the configuration at
 * a temporary directory, builds the logger with recorded outputs, and compares whole lines from
 * the file and from the terminal. The configuration has to be filled before Build(), as the logger
 * is made from it. Two further tests go without the fixture, to make a hook fail and to make a
 * write fail.
 */
#include "log/hook_logger.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "log/file_hook.h"
#include "log/log_factory.h"
#include "log_test_support.h"

namespace brev {
namespace {

using logtest::In;
using logtest::ReadFile;
using logtest::RecordedOutputs;
using logtest::TempDir;
using testing::ScopedConfig;

class HookLoggerTest : public ::testing::Test {
 protected:
  // Only fills in the configuration and creates nothing on disk. Tests that do not make the logs
  // directory themselves still find the file in it, so Build() has to create Log.Directory.
  void UseLogFile(const std::string& level) {
    Config().Log.Name = "install.log";
    Config().Log.Directory = In(dir_, "logs");
    Config().Log.Path = In(dir_, "logs/install.log");
    Config().Log.Level = level;
    Config().Log.Count = 5;
  }
  // ASSERT macros return without a value and so cannot be used in this function. It records the
  // failure and gives back null, which is why callers assert on the pointer before using it.
  std::shared_ptr<Logger> Build() {
    auto logger = HookLoggerFactory(outputs_.Outputs()).Build();
    EXPECT_TRUE(logger) << logger.error().message();
    return logger ? *logger : nullptr;
  }
  std::string LogFile() const { return ReadFile(In(dir_, "logs/install.log")); }

  ScopedConfig config_;
  TempDir dir_;
  RecordedOutputs outputs_;
};

// Whole lines can be compared because the logger's time stands still in these tests.
const char kTime[] = "time=\"2024-03-05 07:08:09\"";

// The terminal text is the same for every level: info and warning show, debug does not. The file
// obeys the configured level: "warn" keeps just the warning, and the unknown "verbose" acts as
// debug.
TEST_F(HookLoggerTest, TerminalShowsInfoAndAboveWhileFileFollowsItsLevel) {
  struct Case {
    std::string level;
    std::string expectedFile;
  };
  const std::string debugLine = std::string(kTime) + " level=debug msg=\"step 2\"\n";
  const std::string infoLine = std::string(kTime) + " level=info msg=Installing\n";
  const std::string warnLine = std::string(kTime) + " level=warning msg=\"low disk\"\n";
  const Case cases[] = {
      {"info", infoLine + warnLine},
      {"INFO", infoLine + warnLine},
      {"DEBUG", infoLine + debugLine + warnLine},
      {"verbose", infoLine + debugLine + warnLine},
      {"warn", warnLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // The recorder lives as long as the fixture, so it is emptied per case; the file needs no such
    // step, since building a logger truncates it.
    outputs_.out.clear();
    UseLogFile(c.level);
    auto logger = Build();
    ASSERT_TRUE(logger);
    logger->Info("Installing");
    logger->Debugf("step {}", 2);
    logger->Warn("low disk");
    EXPECT_EQ(LogFile(), c.expectedFile);
    // Messages are padded to 44 characters: "Installing" has 10 and gets 34 spaces, "low disk" has
    // 8 and gets 36. One more space follows before the line feed.
    EXPECT_EQ(outputs_.out, "\x1b[36mINFO\x1b[0m Installing" + std::string(34, ' ') + " \n" +
                                "\x1b[33mWARN\x1b[0m low disk" + std::string(36, ' ') + " \n");
    EXPECT_EQ(outputs_.err, "");
  }
}

TEST_F(HookLoggerTest, SilentWritesNothingToTheTerminalButStillToTheFile) {
  UseLogFile("DEBUG");
  Config().Setting.Silent = true;
  auto logger = Build();
  ASSERT_TRUE(logger);
  logger->Error("failed");
  logger->Info("");
  EXPECT_EQ(outputs_.out, "");
  // An empty message drops the msg field from the file line altogether instead of writing it
  // empty.
  EXPECT_EQ(LogFile(), std::string(kTime) + " level=error msg=failed\n" + kTime + " level=info\n");
}

TEST_F(HookLoggerTest, EmptyMessageShowsLevelWordAndPadding) {
  auto logger = Build();
  ASSERT_TRUE(logger);
  logger->Info("");
  EXPECT_EQ(outputs_.out, "\x1b[36mINFO\x1b[0m " + std::string(44, ' ') + " \n");
}

TEST_F(HookLoggerTest, NoPathMeansNoFileAndNoLogFileHandler) {
  Config().Log.Path = "";
  auto logger = Build();
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger->GetLogFileHandler(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(In(dir_, "logs")));
}

TEST_F(HookLoggerTest, LogFileIsTruncatedAndHandedOut) {
  UseLogFile("DEBUG");
  std::filesystem::create_directory(In(dir_, "logs"));
  { std::ofstream(In(dir_, "logs/install.log")) << "old run\n"; }
  auto logger = Build();
  ASSERT_TRUE(logger);
  std::FILE* file = logger->GetLogFileHandler();
  ASSERT_NE(file, nullptr);
  logger->Info("first");
  // The raw text has to land between the two entries, so the logger and the handle must share one
  // file position, and nothing may be left in a stdio buffer when the next entry is written.
  std::fputs("raw\n", file);
  logger->Info("second");
  EXPECT_EQ(LogFile(), std::string(kTime) + " level=info msg=first\nraw\n" + kTime +
                           " level=info msg=second\n");
  struct stat info {};
  ASSERT_EQ(::stat((In(dir_, "logs/install.log")).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0111, 0u) << "a log file is not a program";
}

TEST_F(HookLoggerTest, UnopenableLogFileIsAnError) {
  UseLogFile("DEBUG");
  // Only Log.Directory is created, not the missing directory below it, so the open fails and
  // Build() returns the error rather than a logger without a file.
  Config().Log.Path = In(dir_, "logs/missing/install.log");
  auto logger = HookLoggerFactory(outputs_.Outputs()).Build();
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().message(),
            "open " + (In(dir_, "logs/missing/install.log")) + ": No such file or directory");
}

// Every line is matched in full and the lines are counted, 4 times 200 making 800, so both torn
// and lost entries are noticed, in the file and on the terminal.
TEST_F(HookLoggerTest, EntriesFromManyThreadsNeverInterleave) {
  UseLogFile("DEBUG");
  auto logger = Build();
  ASSERT_TRUE(logger);
  constexpr int kThreads = 4;
  constexpr int kEntries = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i)
        logger->Infof("thread {} entry {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();

  const std::regex fileLine(
      R"(time="2024-03-05 07:08:09" level=info msg="thread \d entry \d+ x{100}")");
  std::istringstream file(LogFile());
  int lines = 0;
  for (std::string line; std::getline(file, line); ++lines) {
    ASSERT_TRUE(std::regex_match(line, fileLine)) << line;
  }
  EXPECT_EQ(lines, kThreads * kEntries);
  std::istringstream terminal(outputs_.out);
  lines = 0;
  for (std::string line; std::getline(terminal, line); ++lines) {
    // These messages exceed 44 characters, so no padding is added and the final space is the one
    // that ends every terminal line; a torn line would lack either the start or that space.
    ASSERT_TRUE(line.rfind("\x1b[36mINFO\x1b[0m thread ", 0) == 0 && line.back() == ' ') << line;
  }
  EXPECT_EQ(lines, kThreads * kEntries);
}

// A hook that records what it was given and fails on request.
class FakeHook : public LogHook {
 public:
  // The list is held by reference so that it can be read while the logger owns the hook; it has to
  // outlive the logger.
  FakeHook(std::vector<LogLevel> levels, std::string failure, std::vector<std::string>& seen)
      : levels_(std::move(levels)), failure_(std::move(failure)), seen_(seen) {}
  std::vector<LogLevel> Levels() const override { return levels_; }
  Result<void> Fire(const LogEntry& entry) override {
    // Recorded before the failure is returned, so the list shows that the hook was reached even
    // when it fails.
    seen_.push_back(entry.Message);
    if (!failure_.empty()) return Fail(failure_);
    return {};
  }

 private:
  std::vector<LogLevel> levels_;
  std::string failure_;
  std::vector<std::string>& seen_;
};

// "shown" reaches the first hook, fails in the second and never gets to the third. The logger goes
// on working afterwards, and one line about the failure goes to the error output.
TEST(HookLoggerFiringTest, FailingHookIsReportedAndLaterHooksAreSkipped) {
  RecordedOutputs outputs;
  std::vector<std::string> first, failing, last;
  std::vector<std::unique_ptr<LogHook>> hooks;
  hooks.push_back(std::make_unique<FakeHook>(LevelsUpTo(LogLevel::Trace), "", first));
  hooks.push_back(std::make_unique<FakeHook>(LevelsUpTo(LogLevel::Info), "disk full", failing));
  hooks.push_back(std::make_unique<FakeHook>(LevelsUpTo(LogLevel::Trace), "", last));
  hookLogger logger(std::move(hooks), nullptr, outputs.Outputs());

  logger.Info("shown");
  logger.Debug("quiet");

  EXPECT_EQ(first, (std::vector<std::string>{"shown", "quiet"}));
  EXPECT_EQ(failing, (std::vector<std::string>{"shown"}));
  // The failing hook does not take debug entries, so those still get through.
  EXPECT_EQ(last, (std::vector<std::string>{"quiet"}));
  EXPECT_EQ(outputs.err, "Failed to fire hook: disk full\n");
}

TEST(FileHookTest, WriteFailureIsReturned) {
  TempDir dir;
  std::string path = In(dir, "install.log");
  auto hook = FileHook::Open(path, O_WRONLY | O_CREAT, 0644, LogLevel::Debug);
  ASSERT_TRUE(hook) << hook.error().message();
  // No byte may be written to any file, as on a full disk.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default; ignored, it lets the
  // write fail with EFBIG, the error expected below.
  auto previousHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit full = saved;
  // Only the soft limit is lowered. The hard limit stays, because an unprivileged process could
  // not raise it again.
  full.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
  auto fired = (*hook)->Fire({std::chrono::system_clock::now(), LogLevel::Info, "x"});
  // Restored before the first assertion, as a failed ASSERT leaves the function and the limit
  // would then hit every later write of the test program. The limit goes back before the signal
  // handler, so no write can meet the default action.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previousHandler);
  ASSERT_FALSE(fired);
  EXPECT_EQ(fired.error().message(), "write " + path + ": File too large");
  EXPECT_EQ((*hook)->Levels(), LevelsUpTo(LogLevel::Debug));
}

}  // namespace
}  // namespace brev

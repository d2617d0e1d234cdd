/*
 * Exercises log rotation on real files in a temporary directory, partly through a fully built
 * logger and partly by calling SetupLogFile directly. A rotation copies the previous log to a
 * backup whose suffix is the log's modification time, then deletes backups beyond the count. The
 * tests therefore date the log after each run, which makes the next backup's name predictable. The
 * safety tests plant links and a FIFO, or make the copy fail, and check what is left on disk.
 */
#include "log/log_utils.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "log/log_factory.h"
#include "log_test_support.h"

namespace brev {
namespace {

using logtest::In;
using logtest::LocalTime;
using logtest::ReadFile;
using logtest::RecordedOutputs;
using logtest::SetModified;
using logtest::TempDir;
using testing::ScopedConfig;

// Names of the direct entries only, sorted because directory_iterator returns them in no defined
// order.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class LogRotationTest : public ::testing::Test {
 protected:
  // One run of a command: the logger is built (rotating the previous log),
  // writes `message`, and the file is then dated `minute` past 10:00.
  void Run(int64_t count, const std::string& message, int minute) {
    Config().Log = {"DEBUG", "install.log", In(dir_, "logs"),
                    count,   false,         In(dir_, "logs/install.log")};
    Config().Setting.Silent = true;
    auto logger = HookLoggerFactory(outputs_.Outputs()).Build();
    // A fatal assertion in a helper returns from the helper alone, so a failed run does not stop
    // the loop of the calling test.
    ASSERT_TRUE(logger) << logger.error().message();
    (*logger)->Info(message);
    // The next run names its backup from this time: minute 2 gives install.log.20240305100230.
    // Without it the suffix would be the real time of the test.
    SetModified(In(dir_, "logs/install.log"), LocalTime(2024, 3, 5, 10, minute, 30));
  }

  ScopedConfig config_;
  TempDir dir_;
  RecordedOutputs outputs_;
};

// Six runs rotate five times and produce backups for minutes 1 to 5. The count of 5 includes the
// current log, so four backups stay and the oldest, 100130, is gone.
TEST_F(LogRotationTest, SixRunsKeepTheCurrentLogAndFourBackups) {
  for (int run = 1; run <= 6; ++run) Run(5, "run" + std::to_string(run), run);

  EXPECT_EQ(Listing(In(dir_, "logs")),
            (std::vector<std::string>{"install.log", "install.log.20240305100230",
                                      "install.log.20240305100330", "install.log.20240305100430",
                                      "install.log.20240305100530"}));
  // The content must match the name too: the backup dated minute 5 holds what run 5 wrote, and run
  // 6 is in the current log.
  EXPECT_NE(ReadFile(In(dir_, "logs/install.log")).find("msg=run6"), std::string::npos);
  EXPECT_NE(ReadFile(In(dir_, "logs/install.log.20240305100530")).find("msg=run5"),
            std::string::npos);
  EXPECT_NE(ReadFile(In(dir_, "logs/install.log.20240305100230")).find("msg=run2"),
            std::string::npos);
}

// Counting the current log, as above, would leave no backup at all for a count of 1, yet one is
// kept. Runs 2 and 3 back up minutes 1 and 2, and only 100230 remains.
TEST_F(LogRotationTest, CountOneKeepsOneBackup) {
  for (int run = 1; run <= 3; ++run) Run(1, "run" + std::to_string(run), run);
  EXPECT_EQ(Listing(In(dir_, "logs")),
            (std::vector<std::string>{"install.log", "install.log.20240305100230"}));
}

// All three runs are dated 10:01:30, so both rotations aim at one name. The second run stores
// "first" there and the third replaces it with "second".
TEST_F(LogRotationTest, BackupOfTheSameSecondIsOverwritten) {
  Run(5, "first", 1);
  Run(5, "second", 1);
  Run(5, "third", 1);
  EXPECT_EQ(Listing(In(dir_, "logs")),
            (std::vector<std::string>{"install.log", "install.log.20240305100130"}));
  std::string backup = ReadFile(In(dir_, "logs/install.log.20240305100130"));
  EXPECT_NE(backup.find("msg=second"), std::string::npos);
  EXPECT_EQ(backup.find("msg=first"), std::string::npos);
}

TEST_F(LogRotationTest, OnlyExactNamesCountAsBackups) {
  // This directory has a perfectly formed backup name, so only its file type tells it from a
  // backup.
  std::filesystem::create_directories(In(dir_, "logs/install.log.20000101000000"));
  // These differ by one digit too few, a letter in the last place, another log's prefix and an
  // extra suffix.
  for (const char* name : {"install.log.2000010100000", "install.log.2000010100000x",
                           "preflight.log.20000101000000", "install.log.20000101000000.bak"}) {
    std::ofstream(In(dir_, "logs") + "/" + name) << "other\n";
  }
  for (int run = 1; run <= 6; ++run) Run(2, "run" + std::to_string(run), run);
  // With a count of 2 a real backup would have been deleted if any of the
  // look-alikes had counted; they all survive untouched.
  EXPECT_EQ(Listing(In(dir_, "logs")),
            (std::vector<std::string>{
                "install.log", "install.log.2000010100000", "install.log.20000101000000",
                "install.log.20000101000000.bak", "install.log.2000010100000x",
                "install.log.20240305100530", "preflight.log.20000101000000"}));
}

// Another user who can write to ./logs plants links or odd files where root
// will write the log or its backup. Root must neither write through them
// nor copy a victim's content into a backup.
TEST(LogFileSafetyTest, PlantedFilesAreRefusedAndVictimsStayUntouched) {
  enum class Plant { LinkAtLog, HardLinkAtLog, FifoAtLog, LinkAtBackup };
  struct Case {
    const char* name;
    Plant plant;
    std::string error;  // after "refusing to write the log file <log>: "; empty: built
  };
  const Case cases[] = {
      {"symbolic link at the log", Plant::LinkAtLog,
       "it is a symbolic link; remove it and run the command again"},
      {"hard link at the log", Plant::HardLinkAtLog,
       "it has other hard links; remove it and run the command again"},
      {"FIFO at the log", Plant::FifoAtLog, "it is not a regular file"},
      {"symbolic link at the next backup's name", Plant::LinkAtBackup, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedConfig config;
    TempDir dir;
    std::string victim = dir.Write("victim", "secret of another file\n");
    // A mode narrower than the usual default, so that a chmod that followed a planted link would
    // show in the check at the end.
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    std::string log = In(dir, "logs/install.log");
    std::filesystem::create_directories(In(dir, "logs"));
    switch (c.plant) {
      case Plant::LinkAtLog: ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0); break;
      case Plant::HardLinkAtLog: ASSERT_EQ(link(victim.c_str(), log.c_str()), 0); break;
      case Plant::FifoAtLog: ASSERT_EQ(mkfifo(log.c_str(), 0644), 0); break;
      case Plant::LinkAtBackup:
        // A previous log dated 10:01:30 makes the next backup's name known in advance, so the link
        // can wait exactly there.
        dir.Write("logs/install.log", "previous run\n");
        SetModified(log, LocalTime(2024, 3, 5, 10, 1, 30));
        ASSERT_EQ(symlink(victim.c_str(), In(dir, "logs/install.log.20240305100130").c_str()), 0);
        break;
    }
    Config().Log = {"DEBUG", "install.log", In(dir, "logs"), 5, false, log};
    Config().Setting.Silent = true;
    RecordedOutputs outputs;
    auto logger = HookLoggerFactory(outputs.Outputs()).Build();
    if (c.error.empty()) {
      ASSERT_TRUE(logger) << logger.error().message();
      std::string backup = In(dir, "logs/install.log.20240305100130");
      // The link must have been replaced by a regular file holding the old log; writing through it
      // would have changed the victim instead.
      EXPECT_FALSE(std::filesystem::is_symlink(backup));
      EXPECT_EQ(ReadFile(backup), "previous run\n");
    } else {
      ASSERT_FALSE(logger);
      EXPECT_EQ(logger.error().message(), "refusing to write the log file " + log + ": " + c.error);
    }
    EXPECT_EQ(ReadFile(victim), "secret of another file\n");
    struct stat info {};
    ASSERT_EQ(stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const std::string& name : Listing(In(dir, "logs"))) {
      std::string path = In(dir, "logs/" + name);
      // In three cases the log path is the planted file itself: the links would show the victim's
      // text, and opening the FIFO for reading would block until a writer came.
      if (path == log || std::filesystem::is_symlink(path)) continue;  // the planted name
      EXPECT_EQ(ReadFile(path).find("secret"), std::string::npos) << name;
    }
  }
}

// A log closed to other users must not become readable through its backup, so the backup takes the
// mode 0600 along with the content.
TEST(LogFileSafetyTest, BackupKeepsTheModeOfTheLog) {
  TempDir dir;
  std::string log = dir.Write("logs/install.log", "previous run\n");
  ASSERT_EQ(chmod(log.c_str(), 0600), 0);
  SetModified(log, LocalTime(2024, 3, 5, 10, 1, 30));
  ASSERT_TRUE(logUtils().SetupLogFile({"install.log", In(dir, "logs"), log, 5}));
  struct stat info {};
  ASSERT_EQ(stat(In(dir, "logs/install.log.20240305100130").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A disk that fills up during rotation must not leave an empty or partial
// backup that would later push a real one out.
TEST(LogFileSafetyTest, FailedCopyLeavesNoBackupBehind) {
  TempDir dir;
  std::string log = dir.Write("logs/install.log", "previous run\n");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Passing the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with an error that the code under test can handle.
  auto previousHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit full = saved;
  full.rlim_cur = 0;  // every write to a file fails as on a full disk
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
  auto setup = logUtils().SetupLogFile({"install.log", In(dir, "logs"), log, 5});
  // Limit and handler are restored before the assertions, because a failing ASSERT leaves the test
  // at once and later tests would run with a limit of zero. Only the soft limit was lowered, so
  // raising it again needs no privilege.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previousHandler);
  ASSERT_FALSE(setup);
  // The original log must survive the failed copy as well, so exactly one name is expected.
  EXPECT_EQ(Listing(In(dir, "logs")), std::vector<std::string>{"install.log"});
}

// Only the last directory level is created. Here `no` and `no/such` are missing, so mkdir fails
// and its system error text becomes the message.
TEST(LogUtilsTest, DirectoryThatCannotBeCreatedIsAnError) {
  TempDir dir;
  auto setup = logUtils().SetupLogFile(
      {"install.log", In(dir, "no/such/logs"), In(dir, "no/such/logs/install.log"), 5});
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().message(),
            "mkdir " + (In(dir, "no/such/logs")) + ": No such file or directory");
}

TEST(LogUtilsTest, FirstRunCreatesTheDirectoryAndBacksUpNothing) {
  TempDir dir;
  ASSERT_TRUE(
      logUtils().SetupLogFile({"install.log", In(dir, "logs"), In(dir, "logs/install.log"), 5}));
  EXPECT_TRUE(std::filesystem::is_directory(In(dir, "logs")));
  // The listing is empty because SetupLogFile does not create the log file itself.
  EXPECT_TRUE(Listing(In(dir, "logs")).empty());
}

// The error of SetupLogFile comes out of Build with its text unchanged, so the user sees which
// directory failed.
TEST(LogUtilsTest, LoggerIsNotBuiltWhenRotationFails) {
  ScopedConfig config;
  TempDir dir;
  Config().Log = {"DEBUG", "install.log", In(dir, "a/b"), 5, false, In(dir, "a/b/install.log")};
  RecordedOutputs outputs;
  auto logger = HookLoggerFactory(outputs.Outputs()).Build();
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().message(), "mkdir " + (In(dir, "a/b")) + ": No such file or directory");
}

}  // namespace
}  // namespace brev

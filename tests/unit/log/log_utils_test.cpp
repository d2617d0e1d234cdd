#include "log/log_utils.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "log/log_factory.h"
#include "log_test_support.h"

namespace brev {
namespace {

using logtest::ConfigGuard;
using logtest::In;
using logtest::LocalTime;
using logtest::ReadFile;
using logtest::RecordedOutputs;
using logtest::SetModified;
using logtest::TempDir;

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
    ASSERT_TRUE(logger) << logger.error().message();
    (*logger)->Info(message);
    SetModified(In(dir_, "logs/install.log"), LocalTime(2024, 3, 5, 10, minute, 30));
  }

  ConfigGuard config_;
  TempDir dir_;
  RecordedOutputs outputs_;
};

TEST_F(LogRotationTest, SixRunsKeepTheCurrentLogAndFourBackups) {
  for (int run = 1; run <= 6; ++run) Run(5, "run" + std::to_string(run), run);

  EXPECT_EQ(Listing(In(dir_, "logs")),
            (std::vector<std::string>{"install.log", "install.log.20240305100230",
                                      "install.log.20240305100330", "install.log.20240305100430",
                                      "install.log.20240305100530"}));
  EXPECT_NE(ReadFile(In(dir_, "logs/install.log")).find("msg=run6"), std::string::npos);
  EXPECT_NE(ReadFile(In(dir_, "logs/install.log.20240305100530")).find("msg=run5"),
            std::string::npos);
  EXPECT_NE(ReadFile(In(dir_, "logs/install.log.20240305100230")).find("msg=run2"),
            std::string::npos);
}

TEST_F(LogRotationTest, CountOneKeepsOneBackup) {
  for (int run = 1; run <= 3; ++run) Run(1, "run" + std::to_string(run), run);
  EXPECT_EQ(Listing(In(dir_, "logs")),
            (std::vector<std::string>{"install.log", "install.log.20240305100230"}));
}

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
  std::filesystem::create_directories(In(dir_, "logs/install.log.20000101000000"));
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
  EXPECT_TRUE(Listing(In(dir, "logs")).empty());
}

TEST(LogUtilsTest, LoggerIsNotBuiltWhenRotationFails) {
  ConfigGuard config;
  TempDir dir;
  Config().Log = {"DEBUG", "install.log", In(dir, "a/b"), 5, false, In(dir, "a/b/install.log")};
  RecordedOutputs outputs;
  auto logger = HookLoggerFactory(outputs.Outputs()).Build();
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().message(), "mkdir " + (In(dir, "a/b")) + ": No such file or directory");
}

}  // namespace
}  // namespace brev

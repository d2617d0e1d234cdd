/*
 * Checks the steps a command goes through before its own work: loading configuration, starting the
 * logger, validating flags and carrying a secret flag to its field. The fixture puts HOME and the
 * log directory under a temporary directory and registers a fake configuration service, so
 * initCommand runs for real while a test picks the log level, the directory or a failure. Results
 * are read back from the log file, captured output or the returned error. Logger, store and
 * remembered arguments are shared state, so the tests that touch them reset them.
 */
#include "cli/prologue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <regex>

#include <gtest/gtest.h>

#include "common/process_arguments.h"
#include "config/config_service.h"
#include "config/config_store.h"
#include "config/configuration.h"
#include "fakes/scoped_config.h"
#include "log/logger.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;

// Stands in for configuration loading: logs to `logDir`, or fails.
class FakeConfigService : public ConfigService {
 public:
  // Records the name before looking at `failure`, so a failed load still counts as a call. The log
  // file is named after the command: "restart" logs to restart.log in `logDir`, the path the tests
  // read.
  Result<void> InitConfig(const std::string& commandName) override {
    calls.push_back(commandName);
    if (failure) return Fail(*failure);
    Config().Setting.Silent = true;
    Config().Log = LogConfiguration{
        level, commandName + ".log", logDir, 5, false, logDir + "/" + commandName + ".log"};
    return {};
  }
  std::vector<std::string> calls;
  std::optional<std::string> failure;
  std::string logDir;
  std::string level = "INFO";
};

class PrologueTest : public ::testing::Test {
 protected:
  void SetUp() override { config->logDir = (home.path() / "logs").string(); }
  // GoogleTest calls this before it destroys the fixture, so the logger is dropped while `home`,
  // the directory that holds its log file, still exists.
  void TearDown() override {
    SetLogger(nullptr);
    Store().Reset();
  }
  testing::ScopedConfig configuration;
  Command command{CommandText{"restart", "", "", ""}, UsageOnError::Show};
  TempDir home;
  // Takes the path of `home`, so it must stay declared after it: members are constructed in
  // declaration order.
  ScopedEnv env{"HOME", home.str()};
  ScopedService<ConfigService, FakeConfigService> config{std::make_unique<FakeConfigService>()};
};

TEST_F(PrologueTest, LoadsConfigurationForTheCommandAndStartsItsLogger) {
  ASSERT_TRUE(initCommand(command));
  EXPECT_EQ(config->calls, std::vector<std::string>{"restart"});
  CurrentLogger().Info("restarting");
  std::string log = ReadFile(home.path() / "logs" / "restart.log");
  EXPECT_NE(log.find("msg=restarting"), std::string::npos);
  EXPECT_EQ(log.find("Version:"), std::string::npos);  // debug lines stay out at INFO
}

TEST_F(PrologueTest, DebugLogRecordsTheBuildVersionOnce) {
  config->level = "DEBUG";
  ASSERT_TRUE(initCommand(command));
  std::string log = ReadFile(home.path() / "logs" / "restart.log");
  EXPECT_TRUE(std::regex_search(log, std::regex("msg=\"Version: 2\\.0\\.60\"\n"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("msg=\"Revision: [0-9a-f]{40}\"\n"))) << log;
}

TEST_F(PrologueTest, UnreadableRecordStopsBeforeConfiguration) {
  home.Write(".brevinode", "logdir: [broken\n");
  auto failed = initCommand(command);
  ASSERT_FALSE(failed);
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(failed.error().message().rfind("unable to read .brevinode file: ", 0), 0u);
  EXPECT_TRUE(config->calls.empty());
}

TEST_F(PrologueTest, ConfigurationFailureIsReturned) {
  config->failure = "please input pairing code";
  ::testing::internal::CaptureStdout();
  auto failed = initCommand(command);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "please input pairing code");
  EXPECT_EQ(out, "Failed to initialize config, error: please input pairing code\n");
}

TEST_F(PrologueTest, LoggerFailureIsWrapped) {
  // /proc takes no new directories, not even from root, so configuration succeeds and the logger
  // is the step that fails.
  config->logDir = "/proc/brevctl-cannot-exist/logs";
  auto failed = initCommand(command);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("failed to init logger: ", 0), 0u);
}

TEST(CommandArgsTest, KeyFileArgumentsAndApiUrl) {
  TempDir dir;
  std::string existing = dir.Write("dek.pem", "key");
  // Checked without being opened: opening a FIFO would block for ever.
  std::string fifo = dir.str() + "/dek.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A link to a device: the check has to judge what the link points at, yet the error names the
  // link's own path.
  std::string zeroLink = dir.str() + "/zero.pem";
  ASSERT_EQ(symlink("/dev/zero", zeroLink.c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{}, ""},
      {{"--passphrase", "secret"}, "dek file is not provided"},
      {{"--dek", dir.str() + "/missing"},
       "stat " + dir.str() + "/missing: no such file or directory"},
      {{"--dek", existing}, ""},
      {{"--dek", fifo}, "read " + fifo + ": not a regular file"},
      {{"--dek", zeroLink}, "read " + zeroLink + ": not a regular file"},
      {{"--api-url", "http://host"}, "Invalid API URL format, must start with https://"},
      {{"--api-url", "https://"}, "Invalid API URL format, must start with https://"},
      {{"--api-url", "https://api.example/v1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "<none>" : c.args.back());
    Command cmd{CommandText{"install", "", "", ""}, UsageOnError::Suppress};
    std::string dek, apiUrl;
    GuardedText passphrase;
    AddStringFlag(cmd, "dek", &dek, "", "");
    AddSecretFlag(cmd, "passphrase", &passphrase, "");
    AddStringFlag(cmd, "api-url", &apiUrl, "", "");
    // CLI11 consumes a vector of arguments from the back, so {"--dek", path} has to be handed over
    // as {path, "--dek"}.
    std::vector<std::string> reversed(c.args.rbegin(), c.args.rend());
    cmd.Flags().parse(reversed);
    // The URL check runs only when the first check passes. The --api-url cases give neither key
    // file nor passphrase, so they get through to it.
    auto result = validateCommandArgs(cmd).and_then([&] { return ensureHTTPSForAPIURL(cmd); });
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// A secret given on the command line reaches its guarded field through the
// store, and every copy the parse made is gone: the parser's own result,
// the process's argument list, and any plain reading of the flag.
TEST(SecretFlagTest, GoesFromTheCommandLineIntoTheGuardedFieldOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"install", "--passphrase=s3cret words"}, "s3cret words"},
      {{"install", "--passphrase", "s3cret"}, "s3cret"},
      {{"install"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    testing::ScopedConfig configuration;
    Store().Reset();
    std::vector<std::string> shown = c.args;  // what the process list shows
    std::vector<char*> argv = {const_cast<char*>("brevctl")};
    // The pointers lead into the buffers of `shown`, so overwriting through argv is visible there,
    // and `shown` must not be resized while they are remembered.
    for (std::string& word : shown) argv.push_back(word.data());
    RememberProcessArguments(static_cast<int>(argv.size()), argv.data());

    Command root{CommandText{"brevctl", "", "", ""}, UsageOnError::Suppress};
    auto install =
        std::make_unique<Command>(CommandText{"install", "", "", ""}, UsageOnError::Suppress);
    GuardedText passphrase;
    // Moving the unique_ptr into `root` below leaves the command itself where it is, so this
    // pointer can still be used after the run.
    CLI::Option* option = AddSecretFlag(*install, "passphrase", &passphrase, "");
    bool ran = false;
    install->SetRun([&](Command& self) -> Result<void> {
      ran = true;
      BindFlags(self, {{"passphrase", "brev.passphrase"}});
      // The fallback tells a missing value from an empty one: without the flag, the result must be
      // present and empty.
      EXPECT_EQ(self.SecretFlagValue("passphrase").value_or("?"), c.expected);
      EXPECT_FALSE(self.FlagValue("passphrase"));  // never as plain text
      EXPECT_EQ(Store().GetString("brev.passphrase"), std::nullopt);
      return Store().Unmarshal(Config());
    });
    root.AddCommand(std::move(install));
    ASSERT_EQ(Execute(root, c.args), 0);
    ASSERT_TRUE(ran);
    EXPECT_EQ(Config().Brev.Passphrase, c.expected);
    // The results keep their length but hold only NUL bytes: "s3cret" must have become six zeros.
    for (const std::string& result : option->results()) {
      EXPECT_EQ(result, std::string(result.size(), '\0'));
    }
    for (const std::string& word : shown) {
      EXPECT_EQ(std::strstr(word.c_str(), "s3cret"), nullptr) << word;
    }
    // `shown` and argv die with this iteration, so the remembered pointers are dropped first.
    RememberProcessArguments(0, nullptr);
    Store().Reset();
  }
}

}  // namespace
}  // namespace brev

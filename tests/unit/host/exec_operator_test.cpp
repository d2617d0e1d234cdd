/*
 * Checks how the exec operator turns a command's result into a return value, log entries and
 * terminal feedback. Most tests drive it over a scripted task, so no process starts. That task,
 * the fake spinner, the fake bar and the sleep hook all append to one event list, which is then
 * compared whole, so the order of steps counts. Log entries are collected apart from it, so their
 * order relative to the events is not checked.
 */
#include "host/exec_operator.h"

#include <gtest/gtest.h>

#include "fakes/fake_progress.h"
#include "term/terminal_fakes.h"

namespace brev {
namespace {

using Events = std::vector<std::string>;

// Returns the same prepared result on every call until a test replaces it, and notes the command
// first, so a failing command shows up among the events too.
class ScriptedTask : public ExecTask {
 public:
  explicit ScriptedTask(Events& e) : events(e) {}
  Result<CommandRes> Execute(const std::string& command) override {
    events.push_back("run " + command);
    return next;
  }
  Events& events;
  Result<CommandRes> next = CommandRes{};
};

class ExecOperatorTest : public ::testing::Test {
 protected:
  // Declared before the members that refer to it: members are destroyed in reverse order, so the
  // list outlives the task and the operator's sleep hook.
  Events events;
  ScopedService<SpinnerService, testing::FakeSpinner> spinner{
      std::make_unique<testing::FakeSpinner>(events)};
  ScopedService<ProgressBar, testing::FakeProgressBar> bar{
      std::make_unique<testing::FakeProgressBar>(events)};
  testing::ScopedRecordingLogger logger;
  std::shared_ptr<ScriptedTask> task = std::make_shared<ScriptedTask>(events);
  // Built in place so that the hooks are set before a test body runs. The sleep hook uses the
  // fixture's event list and not the local operator, which is gone once this lambda returns.
  DefaultExecOperator op = [&] {
    DefaultExecOperator o;
    o.execTask = task;
    o.sleep = [&](std::chrono::milliseconds d) {
      events.push_back(fmt::format("sleep {}", d.count()));
    };
    return o;
  }();

  // Any level other than Error and Info is shown as "D ". The entries are read without the
  // logger's mutex, so nothing may be logging from another thread meanwhile.
  std::vector<std::string> logged() {
    std::vector<std::string> lines;
    for (const auto& e : logger->entries) {
      lines.push_back(std::string(e.level == LogLevel::Error  ? "E "
                                  : e.level == LogLevel::Info ? "I "
                                                              : "D ") +
                      e.message);
    }
    return lines;
  }
};

TEST_F(ExecOperatorTest, NonZeroExitWithAndWithoutRaise) {
  DefaultExecOperator real;  // real bash, real child
  // With Ignore an exit status of 3 is still a successful Result, and the status has to be read
  // from the value.
  auto tolerated = real.Execute("echo out; echo err >&2; exit 3", OnNonZeroExit::Ignore);
  ASSERT_TRUE(tolerated);
  EXPECT_EQ(tolerated->ExitCode, 3);
  EXPECT_EQ(tolerated->StdOut, "out\n");
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                "D Command, echo out; echo err >&2; exit 3, execution exit code is not 0, "
                "stderr: err\n, stdout: out\n"}));

  // Cleared so that the second comparison sees the raised run's entries alone.
  logger->entries.clear();
  auto raised = real.Execute("echo out; echo err >&2; exit 3", OnNonZeroExit::Fail);
  ASSERT_FALSE(raised);
  EXPECT_EQ(
      raised.error().message(),
      "failed to execute command: echo out; echo err >&2; exit 3, see log for detailed error");
  // A raised failure carries no value, so the outputs can be reached only through the detail
  // attached to the error.
  const CommandRes* kept = FailedCommandResult(raised.error());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->StdOut, "out\n");
  EXPECT_EQ(kept->StdErr, "err\n");
  EXPECT_EQ(kept->ExitCode, 3);
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                "D Command, echo out; echo err >&2; exit 3, execution exit code is not 0, "
                "stderr: err\n, stdout: out\n",
                "E Command response stdout: out\n", "E Command response stderr: err\n"}));
}

// A version printed by a command that then fails is still readable by the
// caller, through Executep as well.
TEST_F(ExecOperatorTest, ExecutepKeepsTheOutputOfARaisedFailure) {
  task->next = CommandRes{"k3s version v1.30.5+k3s1 (abc)\n", "warning\n", 1};
  auto res = op.Executep({"k3s --version", "Getting latest k3s version", true});
  ASSERT_FALSE(res);
  const CommandRes* kept = FailedCommandResult(res.error());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->StdOut, "k3s version v1.30.5+k3s1 (abc)\n");
  EXPECT_EQ(kept->ExitCode, 1);
}

TEST_F(ExecOperatorTest, SuccessLogsOutputOrNull) {
  // Empty output is logged as the word null. In the second run the text on stderr leaves no trace
  // in the log, because the exit status is 0.
  task->next = CommandRes{"", "", 0};
  ASSERT_TRUE(op.Execute("true", OnNonZeroExit::Fail));
  task->next = CommandRes{"hello\n", "noise", 0};
  ASSERT_TRUE(op.Execute("echo hello", OnNonZeroExit::Fail));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "D Command, true, executed successfully, output: null",
                          "D Command, echo hello, executed successfully, output: hello\n"}));
}

TEST_F(ExecOperatorTest, ShellThatCannotStartIsLoggedAndReturned) {
  task->next = Fail("exec /bin/bash: No such file or directory");
  // Ignore tolerates a non-zero exit, not a command that gave no result at all. The log entry ends
  // with an added full stop that the returned message lacks.
  auto res = op.Execute("ls", OnNonZeroExit::Ignore);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "exec /bin/bash: No such file or directory");
  EXPECT_EQ(
      logged(),
      (std::vector<std::string>{
          "E Command execution failed with error: exec /bin/bash: No such file or directory."}));
}

TEST_F(ExecOperatorTest, ExecutepWrapsTheStepInSpinnerAndBar) {
  struct Case {
    std::string name;
    CommandDes description;
    int exitCode;
    Events events;
    std::string info;
  };
  // The bar is cleared only when the step returns an error; a tolerated failure advances it like a
  // success. An empty description falls back to "Executing command: " plus the command line.
  for (const Case& c : std::vector<Case>{
           {"success",
            {"systemctl start k3s", "Starting k3s", true},
            0,
            {"spinner start", "run systemctl start k3s", "spinner stop", "bar increment"},
            "Starting k3s"},
           {"raised failure",
            {"false", "", true},
            1,
            {"spinner start", "run false", "spinner stop", "bar clear"},
            "Executing command: false"},
           {"tolerated failure",
            {"false", "", false},
            1,
            {"spinner start", "run false", "spinner stop", "bar increment"},
            "Executing command: false"},
       }) {
    SCOPED_TRACE(c.name);
    events.clear();
    logger->entries.clear();
    task->next = CommandRes{"", "", c.exitCode};
    auto res = op.Executep(c.description);
    // The case name decides the expected outcome here, so renaming "raised failure" would change
    // what is checked.
    EXPECT_EQ(res.has_value(), c.name != "raised failure");
    EXPECT_EQ(events, c.events);
    ASSERT_FALSE(logger->entries.empty());
    EXPECT_EQ(logger->entries[0].level, LogLevel::Info);
    EXPECT_EQ(logger->entries[0].message, c.info);
  }
}

TEST_F(ExecOperatorTest, ExecutepLeavesARunningSpinnerRunningUntilItsStop) {
  // With the spinner already marked as running, no "spinner start" is expected, yet the step still
  // stops it at its end.
  spinner->running = true;
  ASSERT_TRUE(op.Executep({"true", "", true}));
  EXPECT_EQ(events, (Events{"run true", "spinner stop", "bar increment"}));
}

TEST_F(ExecOperatorTest, SleepWaitsUnderTheSpinnerThenAdvances) {
  op.Sleep(std::chrono::seconds(2), "Waiting for k3s");
  EXPECT_EQ(events, (Events{"spinner start", "sleep 2000", "spinner stop", "bar increment"}));
  EXPECT_EQ(logged(), std::vector<std::string>{"I Waiting for k3s"});
}

}  // namespace
}  // namespace brev

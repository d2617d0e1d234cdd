/*
 * Runs real child processes through the registered ExecTask and CommandRunner services and checks
 * what comes back. ExecTask takes a line for bash and reports a non-zero exit as an ordinary
 * result. CommandRunner takes an argument list with no shell in between and turns a non-zero exit
 * into an error that carries the outputs. It also accepts a predicate that cancels the program
 * while it runs.
 */
#include "host/exec_task.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "host/command_runner.h"
#include "test_support.h"

namespace brev {
namespace {

TEST(ExecTaskTest, ExitStatusAndBothOutputs) {
  struct Case {
    std::string command;
    std::string out;
    std::string err;
    int exitCode;
  };
  // A shell that kills itself has no exit status, which is reported as -1.
  for (const Case& c : std::vector<Case>{
           {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3},
           {"printf 'a b'", "a b", "", 0},
           {"kill -TERM $$", "", "", -1},
           {"cat", "", "", 0},  // no input: reads end of file at once
       }) {
    SCOPED_TRACE(c.command);
    auto res = Services::Get<ExecTask>().Execute(c.command);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->StdOut, c.out);
    EXPECT_EQ(res->StdErr, c.err);
    EXPECT_EQ(res->ExitCode, c.exitCode);
  }
}

TEST(ExecTaskTest, MegabytesOnBothStreamsAtOnce) {
  // Two writers at once: a reader that drains one pipe before the other
  // would leave a writer stuck on the full one.
  auto res = Services::Get<ExecTask>().Execute(
      "head -c 4194304 /dev/zero | tr '\\0' o & head -c 4194304 /dev/zero | tr '\\0' e >&2; wait");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->ExitCode, 0);
  // 4u << 20 is 4194304, the byte count given to head, far beyond what a Linux pipe holds by
  // default.
  EXPECT_EQ(res->StdOut, std::string(4u << 20, 'o'));
  EXPECT_EQ(res->StdErr, std::string(4u << 20, 'e'));
}

TEST(ExecTaskTest, BashComesFromThePathWithAFallback) {
  testing::TempDir dir;
  std::string fake = dir.Write("bin/bash", "#!/bin/sh\necho fake bash\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  {
    testing::ScopedEnv path("PATH", "relative/dir:" + dir.str() + "/bin:/usr/bin");
    EXPECT_EQ(FindBash(), fake);
    auto res = Services::Get<ExecTask>().Execute("echo real");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->StdOut, "fake bash\n");
  }
  testing::ScopedEnv path("PATH", dir.str() + "/nothing-here");
  EXPECT_EQ(FindBash(), "/bin/bash");
}

TEST(CommandRunnerTest, RunsProgramsWithoutAShell) {
  auto& runner = Services::Get<CommandRunner>();
  // A shell would expand all three of these arguments; here echo receives them as written. The
  // empty first argument means that there is no cancel predicate.
  auto out = runner.Output({}, {"echo", "~", "$HOME", "*"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "~ $HOME *\n");

  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::optional<CommandRes> kept;  // what stays attached to the error
  };
  // Output written before a fatal signal is kept, with -1 as the status. A program that could not
  // be started has no result to attach.
  for (const Case& c : std::vector<Case>{
           {{"sh", "-c", "echo partial; echo why >&2; exit 3"},
            "exit status 3",
            CommandRes{"partial\n", "why\n", 3}},
           {{"sh", "-c", "echo partial; kill -KILL $$"},
            "signal: killed",
            CommandRes{"partial\n", "", -1}},
           {{"no-such-program-brevctl"},
            "exec no-such-program-brevctl: No such file or directory",
            std::nullopt},
       }) {
    SCOPED_TRACE(c.args.back());
    auto failed = runner.Output({}, c.args);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.error);
    const CommandRes* kept = FailedCommandResult(failed.error());
    // Asserting that both are present or both absent makes it valid to dereference the expected
    // result below.
    ASSERT_EQ(kept != nullptr, c.kept.has_value());
    if (kept) {
      EXPECT_EQ(kept->StdOut, c.kept->StdOut);
      EXPECT_EQ(kept->StdErr, c.kept->StdErr);
      EXPECT_EQ(kept->ExitCode, c.kept->ExitCode);
    }
    auto run = runner.Run({}, c.args);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), c.error);
  }
  EXPECT_TRUE(runner.Run({}, {"true"}));
}

TEST(CommandRunnerTest, CancellingKillsTheProgram) {
  testing::TempDir dir;
  // The id is written to a temporary name and then moved, so the file is complete as soon as it
  // exists. The final exec keeps the process id, so the number also names the sleep.
  std::string pidFile = dir.str() + "/pid";
  // The program says who it is, then would sleep far longer than any test.
  std::vector<std::string> args = {
      "sh", "-c",
      "echo $$ > " + pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile + " && exec sleep 3600"};
  std::atomic<int> polls{0};
  // Turns true only once the program has written its id, so the cancellation hits a running
  // process.
  auto cancelled = [&] {
    ++polls;
    return std::filesystem::exists(pidFile);
  };

  auto result = Services::Get<CommandRunner>().Output(cancelled, args);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context canceled");
  pid_t pid = std::stoi(testing::ReadFile(pidFile));
  // Reaped: the id no longer names a process of ours.
  EXPECT_EQ(kill(pid, 0), -1);
  // A killed child that nobody had waited for would still exist as a zombie, and kill with signal
  // 0 would succeed on it.
  EXPECT_EQ(errno, ESRCH);
  EXPECT_GT(polls.load(), 0);
}

}  // namespace
}  // namespace brev

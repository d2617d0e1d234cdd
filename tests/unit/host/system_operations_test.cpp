/*
 * Checks how process ids, process owners and directory permissions are handled, without running
 * ps: a scripted runner hands back one prepared output and keeps the argument lists it was called
 * with. The process lookup also reads cgroup files, which the test writes below a temporary
 * directory standing in for /proc. The permission test works on a real directory of its own and
 * reads the mode back with stat.
 */
#include "host/system_operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/command_runner.h"
#include "test_support.h"

namespace brev {
namespace {

// Answers every program with one scripted output and records the calls.
class ScriptedRunner : public CommandRunner {
 public:
  Result<std::string> Output(const CancelCheck&, const std::vector<std::string>& args) override {
    calls.push_back(args);
    return answer;
  }
  Result<void> Run(const CancelCheck& c, const std::vector<std::string>& args) override {
    // Goes through Output, so a Run is recorded like any other call and a failing answer fails it
    // too.
    BREV_TRY(Output(c, args));
    return {};
  }
  Result<std::string> answer = std::string();
  std::vector<std::vector<std::string>> calls;
};

class SystemOperationsTest : public ::testing::Test {
 protected:
  // Declared before ops, so the fake is registered by the time the service is fetched.
  ScopedService<CommandRunner, ScriptedRunner> runner{std::make_unique<ScriptedRunner>()};
  SystemOperations& ops = Services::Get<SystemOperations>();
};

// The grep line also contains "k3s server", but its id 4242 gets no cgroup file; 812 is the first
// line in a pod, ahead of 900, which would qualify as well.
const std::string listing =
    "UID          PID    PPID  C STIME TTY          TIME CMD\n"
    "root           1       0  0 09:00 ?        00:00:03 /sbin/init\n"
    "root        4242    4000  0 09:01 pts/0    00:00:00 grep k3s server\n"
    "root         812       1  9 09:00 ?        00:10:00 /usr/local/bin/k3s server\n"
    "root         900       1  0 09:00 ?        00:00:00 k3s agent\n";

// Only a process in one of the cluster's pods counts: any local user can
// start one whose command line holds the keyword.
TEST_F(SystemOperationsTest, GetPIDByKeywordTakesOnlyAProcessInAPod) {
  testing::TempDir proc;
  auto cgroup = [&](int pid, const std::string& text) {
    proc.Write(std::to_string(pid) + "/cgroup", text);
  };
  cgroup(1, "0::/init.scope\n");
  cgroup(812, "12:pids:/kubepods/besteffort/pod6a1f/0c9d\n0::/\n");
  cgroup(900, "0::/kubepods.slice/kubepods-burstable.slice/cri-containerd-ab12.scope\n");
  cgroup(500, "0::/user.slice/user-1000.slice/session-3.scope\n");
  // A group a user named so in the subtree delegated to them.
  cgroup(77, "0::/user.slice/user-1000.slice/user@1000.service/kubepods.slice\n");
  // Hides the fixture's ops: this one reads the cgroup files written above instead of those of
  // real processes.
  auto ops = MakeSystemOperations(proc.str());
  const std::string notFound =
      "process not found: no process named \"tarnwick\" runs in the cluster's containers (its "
      "cgroup must be a pod's); a process of that name outside them is not trusted";
  struct Case {
    std::string name;
    std::string listing;
    std::string result;  // the id, or the error
  };
  // Carries the keyword in its command line but has id 500, whose cgroup is a login session and
  // not a pod.
  const std::string decoy = "user 500 400 0 09:01 pts/0 00:00:00 tarnwick-decoy 300\n";
  for (const Case& c : std::vector<Case>{
           {"the first pod's process", listing, "812"},
           {"a decoy before the scanner is passed over",
            decoy + "65534 900 1 0 09:00 ? 00:00:00 tarnwick-scanner pod\n", "900"},
           {"a decoy alone", decoy, notFound},
           {"a process without a cgroup file", "root 600 1 tarnwick\n", notFound},
           {"a pod-like group below a user's slice", "root 77 1 tarnwick\n", notFound},
           {"a line too short to hold an id", "tarnwick\nroot 812 1 tarnwick\n", "812"},
           {"an id that is not a number", "root x12 1 tarnwick\n",
            "parsing \"x12\": invalid syntax"},
       }) {
    SCOPED_TRACE(c.name);
    runner->answer = c.listing;
    auto pid = ops->GetPIDByKeyword(c.name == "the first pod's process" ? "k3s" : "tarnwick");
    // Success and failure are folded into one string, so a row can expect either an id or an error
    // text.
    EXPECT_EQ(pid ? std::to_string(*pid) : pid.error().message(), c.result);
  }
  EXPECT_EQ(runner->calls.back(), (std::vector<std::string>{"ps", "-aef"}));

  runner->answer = Fail("exit status 1");
  auto failed = ops->GetPIDByKeyword("k3s");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 1");
}

TEST_F(SystemOperationsTest, GetProcessUIDGID) {
  struct Case {
    std::string output;
    std::string result;
  };
  // The output has to end in a newline and hold two numbers: the third row has both numbers but no
  // newline, the fifth a newline but one number, and they fail with different messages.
  for (const Case& c : std::vector<Case>{
           {"    0     0\n", "0:0"},
           {" 1000  1001\n", "1000:1001"},
           {"    0     0", "unexpected output"},
           {"\n", "unexpected output format"},
           {"   12\n", "unexpected output format"},
           {"  a  0\n", "parsing \"a\": invalid syntax"},
       }) {
    SCOPED_TRACE(c.output);
    runner->answer = c.output;
    auto owner = ops.GetProcessUIDGID(812);
    EXPECT_EQ(owner ? fmt::format("{}:{}", owner->uid, owner->gid) : owner.error().message(),
              c.result);
  }
  EXPECT_EQ(runner->calls.back(),
            (std::vector<std::string>{"ps", "-o", "uid=", "-o", "gid=", "-p", "812"}));
}

TEST_F(SystemOperationsTest, ChangeConfigDirectory) {
  testing::TempDir dir;
  // The process's own ids are used so that the ownership change also succeeds without root.
  ASSERT_TRUE(ops.ChangeConfigDirectory(dir.str(), 0750, static_cast<int>(geteuid()),
                                        static_cast<int>(getegid())));
  struct stat st {};
  ASSERT_EQ(stat(dir.str().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // The chmod step fails first, so the error names chmod and the change of owner to 0:0 is not
  // reached.
  auto missing = ops.ChangeConfigDirectory(dir.str() + "/missing", 0750, 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "changing permissions: chmod " + dir.str() + "/missing: No such file or directory");
  // The underlying error stays attached below the added "changing permissions" prefix.
  ASSERT_NE(missing.error().cause(), nullptr);
}

}  // namespace
}  // namespace brev

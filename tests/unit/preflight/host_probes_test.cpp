/*
 * Checks how the real Preflight turns host command output, files and environment variables into
 * probe answers, without running any host program. Most tests build a fresh ProbeHost per case,
 * fill its table of command outputs or write its files, call one probe and compare the result. A
 * command missing from the table fails with "exit status 1", so a case makes a step fail by
 * leaving its line out. The K3s test swaps in fake workers instead, and the environment test
 * changes the variables of this process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/strings.h"
#include "fakes/fake_os_worker.h"
#include "k3s/os_worker.h"
#include "preflight/preflight.h"
#include "test_support.h"

namespace brev {
namespace {

using ::testing::ElementsAre;

// Canned host programs: each command line (joined by spaces) has an output,
// or fails when it has none. Every call is recorded.
class FakeCommands : public CommandRunner {
 public:
  // Keys must match the joined command line exactly. An entry with no text still means success,
  // which is enough for commands judged by exit status, such as "systemctl is-enabled --quiet
  // ufw".
  std::map<std::string, std::string> outputs;

  // Goes through Output so that both kinds of call share one table and one log; the text is
  // dropped and only success or the error is passed on.
  Result<void> Run(const CancelCheck& cancelled, const std::vector<std::string>& args) override {
    auto out = Output(cancelled, args);
    if (!out) return Fail(out.error());
    return {};
  }
  Result<std::string> Output(const CancelCheck&, const std::vector<std::string>& args) override {
    // For example, the arguments "rpm", "-q", "firewalld" become the key "rpm -q firewalld".
    std::string line = Join(args, " ");
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so failed commands appear in Calls() too.
    calls_.push_back(line);
    auto it = outputs.find(line);
    if (it == outputs.end()) return Fail("exit status 1");
    return it->second;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Member order matters: the runner and the directory are constructed before the Preflight that
// uses them, and destroyed after it. Preflight works on the same runner object, so a test can
// change the outputs through commands after construction and the next probe sees them.
struct ProbeHost {
  std::unique_ptr<FakeCommands> owned = std::make_unique<FakeCommands>();
  FakeCommands* commands = owned.get();
  testing::TempDir dir;
  // Both paths point into the temporary directory. The files do not exist until a test writes
  // them, which is how the open errors are provoked.
  Preflight preflight{TextMode::Off, *owned,
                      PreflightPaths{dir.str() + "/core_pattern", dir.str() + "/mounts"}};
};

// The probe asks is-enabled, then is-active, then the port list. Each case supplies one more
// answer than the one before or changes the last, so the expected flags show how far the probe
// got.
TEST(HostProbes, FirewalldStateStopsAtTheFirstFailingStep) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> outputs;
    bool enabled, active;
    std::vector<FirewallRule> rules;
  };
  // A failed port listing leaves both flags true with no rules, the same result as a blank
  // listing. In the last case "junk" has no slash and is skipped, while "30000-32767/tcp" stays
  // one rule with the range as its port.
  const Case cases[] = {
      {"not enabled", {}, false, false, {}},
      {"enabled, stopped", {{"systemctl is-enabled --quiet firewalld", ""}}, true, false, {}},
      {"running, ports unreadable",
       {{"systemctl is-enabled --quiet firewalld", ""},
        {"systemctl is-active --quiet firewalld", ""}},
       true,
       true,
       {}},
      {"running, no ports",
       {{"systemctl is-enabled --quiet firewalld", ""},
        {"systemctl is-active --quiet firewalld", ""},
        {"firewall-cmd --permanent --list-ports", "\n"}},
       true,
       true,
       {}},
      {"running with ports",
       {{"systemctl is-enabled --quiet firewalld", ""},
        {"systemctl is-active --quiet firewalld", ""},
        {"firewall-cmd --permanent --list-ports", "6443/tcp 30000-32767/tcp junk 10250/tcp\n"}},
       true,
       true,
       {{"6443", "tcp"}, {"30000-32767", "tcp"}, {"10250", "tcp"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeHost host;
    host.commands->outputs = c.outputs;
    FirewallStatus status = host.preflight.CheckFirewallStatus();
    EXPECT_EQ(status.enabled, c.enabled);
    EXPECT_EQ(status.active, c.active);
    EXPECT_EQ(status.openPorts, c.rules);
  }
}

// Two sources decide whether ufw is active: systemd must report the unit active, and "ufw status"
// must then say so as well. Only after that is the numbered listing read for rules.
TEST(HostProbes, UfwRulesComeFromTheNumberedListing) {
  const std::string enabled = "systemctl is-enabled --quiet ufw";
  const std::string active = "systemctl is-active --quiet ufw";
  // The status and heading lines carry no "[ n]" number and yield no rules. The "(v6)" entries do
  // count, so 6443 is expected twice: duplicates are kept, in listing order.
  const std::string numbered =
      "Status: active\n\n     To                         Action      From\n     --                 "
      "        ------      ----\n"
      "[ 1] 6443/tcp                   ALLOW IN    Anywhere\n"
      "[ 2] 30000:32767/tcp            ALLOW IN    Anywhere\n"
      "[ 3] 10250/tcp (v6)             ALLOW IN    Anywhere (v6)\n"
      "[ 4] 6443/tcp (v6)              ALLOW IN    Anywhere (v6)\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> outputs;
    bool enabled, active;
    std::vector<FirewallRule> rules;
  };
  // In "inactive" the systemd unit is active but ufw's own status overrules it. In "status fails"
  // the missing answer has the same effect: enabled stays true and active becomes false.
  const Case cases[] = {
      {"disabled", {}, false, false, {}},
      {"inactive",
       {{enabled, ""}, {active, ""}, {"ufw status", "Status: inactive\n"}},
       true,
       false,
       {}},
      {"status fails", {{enabled, ""}, {active, ""}}, true, false, {}},
      {"active",
       {{enabled, ""},
        {active, ""},
        {"ufw status", "Status: active\n"},
        {"ufw status numbered", numbered}},
       true,
       true,
       {{"6443", "tcp"}, {"32767", "tcp"}, {"10250", "tcp"}, {"6443", "tcp"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeHost host;
    host.commands->outputs = c.outputs;
    FirewallStatus status = host.preflight.CheckUFWStatus();
    EXPECT_EQ(status.enabled, c.enabled);
    EXPECT_EQ(status.active, c.active);
    EXPECT_EQ(status.openPorts, c.rules);
  }
}

// The rpm query has no entry and fails, so firewalld counts as not installed. "ufw status"
// succeeds, and that alone makes ufw usable, although it reports itself inactive. The call list
// pins the order and shows that the first failure does not stop the second query.
TEST(HostProbes, FirewallConfigRunsBothQueries) {
  ProbeHost host;
  host.commands->outputs = {{"ufw status", "Status: inactive\n"}};
  FirewallConfig config = host.preflight.GetFirewallConfig();
  EXPECT_FALSE(config.firewalldInstalled);
  EXPECT_TRUE(config.ufwUsable);
  EXPECT_THAT(host.commands->Calls(), ElementsAre("rpm -q firewalld", "ufw status"));
}

// Covers three probes that each read a short command output: the resolver options, the state of a
// systemd unit and the SELinux package.
TEST(HostProbes, ResolverAndServiceAnswers) {
  struct Case {
    std::string resolv;
    bool ndots1, ndots;
  };
  // The match is on plain text, not on parsed options. "ndots:10" contains "ndots:1" and so sets
  // both flags, "ndots:5" sets only the general one, and even a commented line counts.
  const Case cases[] = {
      {"nameserver 1.1.1.1\noptions ndots:5\n", false, true},
      {"options ndots:10\n", true, true},
      {"# ndots:1 in a comment still counts\n", true, true},
      {"nameserver 1.1.1.1\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolv);
    ProbeHost host;
    host.commands->outputs = {{"cat /etc/resolv.conf", c.resolv}};
    auto ndots = host.preflight.CheckIfHostHasNdots();
    ASSERT_TRUE(ndots);
    EXPECT_EQ(ndots->hasNdots1, c.ndots1);
    EXPECT_EQ(ndots->hasNdots, c.ndots);
  }
  // With an empty table the cat command fails, and its error comes back without any added text.
  ProbeHost missing;
  EXPECT_EQ(missing.preflight.CheckIfHostHasNdots().error().message(), "exit status 1");

  ProbeHost services;
  // Three unit states from two commands: c.service fails "systemctl cat" and is absent, a.service
  // passes it but fails "is-enabled", and b.timer passes both. Only the enabled unit is
  // unacceptable.
  services.commands->outputs = {{"systemctl cat a.service", "[Unit]"},
                                {"systemctl cat b.timer", "[Unit]"},
                                {"systemctl is-enabled b.timer", "enabled"}};
  ServiceState absent = services.preflight.CheckSystemServiceIsDisabled("c.service");
  ServiceState installed = services.preflight.CheckSystemServiceIsDisabled("a.service");
  ServiceState enabled = services.preflight.CheckSystemServiceIsDisabled("b.timer");
  EXPECT_EQ(absent.description, "c.service is not installed");
  EXPECT_TRUE(absent.acceptable);
  EXPECT_EQ(installed.description, "a.service is installed, but not enabled");
  EXPECT_TRUE(installed.acceptable);
  EXPECT_EQ(enabled.description, "*FAILED* b.timer is enabled");
  EXPECT_FALSE(enabled.acceptable);

  ProbeHost selinux;
  EXPECT_FALSE(selinux.preflight.IsSelinuxPackageInstalled());
  // The same host is asked again after the table changes and gives the new answer, so the first
  // result must not be cached.
  selinux.commands->outputs = {{"rpm -q container-selinux", "container-selinux-2.2"}};
  EXPECT_TRUE(selinux.preflight.IsSelinuxPackageInstalled());
}

// The address is found in two steps: the default route names the gateway, then the route to that
// gateway names the source address the host would use. Each step has its own error text.
TEST(HostProbes, PrimaryAddressFollowsTheDefaultRoute) {
  const std::string show = "ip route show to 0/0";
  struct Case {
    std::string name;
    std::map<std::string, std::string> outputs;
    std::string address;
    std::string error;
  };
  // The gateway is parsed and printed again before the second command: "fe80:0::1" is looked up as
  // "fe80::1", and the raw spelling would miss the table and fail. A route with nothing after
  // "via" to read fails the first step, while "via eth0" gives a word that is not an address and
  // so a parse error.
  const Case cases[] = {
      {"found",
       {{show, "default via 192.168.1.1 dev eth0 proto dhcp\n"},
        {"ip route get 192.168.1.1", "192.168.1.1 dev eth0 src 192.168.1.10 uid 0\n    cache\n"}},
       "192.168.1.10",
       ""},
      {"ipv6 gateway is normalised",
       {{show, "default via fe80:0::1 dev eth0\n"},
        {"ip route get fe80::1", "fe80::1 from :: dev eth0 src fe80::5 metric 1\n"}},
       "fe80::5",
       ""},
      {"ip missing", {}, "", "exit status 1"},
      {"no gateway", {{show, "\n"}}, "", "could not retrieve local IP first step"},
      {"bad gateway",
       {{show, "default via eth0 dev eth0\n"}},
       "",
       "could not parse local IP from first step"},
      {"no source",
       {{show, "default via 10.0.0.1 dev eth0\n"},
        {"ip route get 10.0.0.1", "10.0.0.1 dev eth0\n"}},
       "",
       "could not retrieve local IP second step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeHost host;
    host.commands->outputs = c.outputs;
    auto address = host.preflight.GetVMIP();
    // A case with an error text expects a failure, and its address is not compared.
    if (c.error.empty()) {
      ASSERT_TRUE(address) << address.error().message();
      EXPECT_EQ(*address, c.address);
    } else {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error().message(), c.error);
    }
  }
}

TEST(HostProbes, KernelFilesAreReadFromTheirPaths) {
  struct CoreCase {
    std::optional<std::string> content;
    bool discarded;
  };
  // The whole content has to be the "|/bin/false" handler. A trailing newline is ignored, but an
  // extra argument makes the answer false, so a prefix match would not do.
  for (const CoreCase& c : {CoreCase{"|/bin/false\n", true}, CoreCase{"core\n", false},
                            CoreCase{"|/bin/false --x", false}}) {
    SCOPED_TRACE(*c.content);
    ProbeHost host;
    host.dir.Write("core_pattern", *c.content);
    auto discarded = host.preflight.CheckKernelCorePattern();
    ASSERT_TRUE(discarded);
    EXPECT_EQ(*discarded, c.discarded);
  }
  // No file was written here, so the read fails. Only the start of the message is compared,
  // because the path that follows lies in the temporary directory.
  ProbeHost noCore;
  EXPECT_THAT(noCore.preflight.CheckKernelCorePattern().error().message(),
              ::testing::StartsWith("failed to check kernel.core_pattern sysctl: open "));

  struct MountCase {
    std::string mounts;
    std::string options;
  };
  // Options are returned only for a mount point that is exactly /var and carries noexec. A noexec
  // mount on /var/lib or on / does not count, and "exec" must not be taken for "noexec". The other
  // cases still succeed, with no options.
  const MountCase mounts[] = {
      {"/dev/sda1 / ext4 rw 0 0\n/dev/sda2 /var ext4 rw,nosuid,noexec,relatime 0 0\n",
       "rw,nosuid,noexec,relatime"},
      {"/dev/sda1 / ext4 rw 0 0\n/dev/sda2 /var/lib ext4 rw,noexec 0 0\n", ""},
      {"/dev/sda1 / ext4 rw,noexec 0 0\n", ""},
      {"/dev/sda2 /var ext4 rw,exec 0 0\n", ""},
  };
  for (const MountCase& c : mounts) {
    SCOPED_TRACE(c.mounts);
    ProbeHost host;
    host.dir.Write("mounts", c.mounts);
    auto options = host.preflight.GetVarMountOptions();
    ASSERT_TRUE(options);
    EXPECT_EQ(*options, c.options);
  }
  // The prefix names /proc/mounts even though the probe reads the temporary path, so it is fixed
  // text and does not follow PreflightPaths.
  ProbeHost noMounts;
  EXPECT_THAT(noMounts.preflight.GetVarMountOptions().error().message(),
              ::testing::StartsWith("error reading /proc/mounts: open "));
}

TEST(HostProbes, EnvironmentFallsBackToTheUpperCaseName) {
  ProbeHost host;
  testing::ScopedEnv lower("brevctl_test_proxy", std::nullopt);
  testing::ScopedEnv upper("BREVCTL_TEST_PROXY", "http://upper:1");
  EXPECT_EQ(host.preflight.GetSystemEnv("brevctl_test_proxy"), "http://upper:1");
  // A second guard on the same variable. Guards are destroyed in reverse order, so this one goes
  // before the outer one.
  testing::ScopedEnv emptyLower("brevctl_test_proxy", "");
  EXPECT_EQ(host.preflight.GetSystemEnv("brevctl_test_proxy"), "");
  testing::ScopedEnv noneUpper("BREVCTL_TEST_NONE", std::nullopt);
  // Neither spelling is set at this point, provided the environment the test was started in does
  // not define the lower-case name.
  EXPECT_EQ(host.preflight.GetSystemEnv("brevctl_test_none"), std::nullopt);
}

TEST(HostProbes, AddressRanges) {
  struct Case {
    std::string ip, cidr;
    std::optional<bool> inside;  // nullopt: the range's parse error
  };
  const Case cases[] = {
      {"10.42.3.4", "10.42.0.0/16", true},       {"10.41.255.255", "10.42.0.0/16", false},
      {"10.42.3.4", "10.42.0.0/0", true},        {"fd00::1", "fd00::/8", true},
      {"10.42.3.4", "fd00::/8", false},          {"not-an-ip", "10.42.0.0/16", false},
      {"10.42.3.4", "10.42.0.0", std::nullopt},  {"10.42.3.4", "10.42.0.0/33", std::nullopt},
      {"10.42.3.4", "10.42.0/16", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " in " + c.cidr);
    ProbeHost host;
    auto inside = host.preflight.IsIPInCIDR(c.ip, c.cidr);
    // This asks whether an answer is expected at all, not whether it is true; the expected answer
    // itself is *c.inside below.
    if (c.inside) {
      ASSERT_TRUE(inside);
      EXPECT_EQ(*inside, *c.inside);
    } else {
      ASSERT_FALSE(inside);
      EXPECT_EQ(inside.error().message(), "invalid CIDR address: " + c.cidr);
    }
  }
}

TEST(HostProbes, K3sPresenceComesFromANewWorker) {
  testing::FakeOsWorkerState workers;
  // The fake workers have to be in place before the probe runs, because the probe creates its
  // worker during the call.
  testing::ScopedFakeWorkers scoped(workers);
  ProbeHost host;
  workers.installed = true;
  auto first = host.preflight.IsK3SInstalled();
  // Changed between the two calls, so the second result shows that the first answer was not kept.
  workers.installed = tl::unexpected(Error("stat /usr/local/bin/kubectl: permission denied"));
  auto second = host.preflight.IsK3SInstalled();
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "failed to check whether Brevinode cluster is installed, error: stat "
            "/usr/local/bin/kubectl: permission denied");
  // The worker's error is wrapped, not just copied into the text, so callers can still reach the
  // original through cause().
  ASSERT_NE(second.error().cause(), nullptr);
  // Two calls, two workers: one must not be reused for the next probe.
  EXPECT_EQ(workers.workersMade, 2);
}

}  // namespace
}  // namespace brev

/*
 * Tests the preflight checks, functions that read a host through a service object and return a
 * result with title, outcome, message and details. FakePreflightService plays the host: a test
 * changes its fields, runs a check and compares the result, sometimes also the calls recorded.
 * Settings such as region, API address and cluster ranges come from the process-wide Config(),
 * which the fixture restores. Two detail functions, for firewall and proxy, yield results that the
 * connectivity checks take as a second argument and fold into their own outcome and details; other
 * tests pass an empty list there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "config/configuration.h"
#include "fake_preflight_service.h"
#include "preflight/checks.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::FakePreflightService;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using analyze::Verdict;

// Names for readable failure messages.
const char* name(Verdict v) {
  switch (v) {
    case Verdict::None: return "none";
    case Verdict::Pass: return "pass";
    case Verdict::Warn: return "warn";
    case Verdict::Fail: return "fail";
  }
  // Reached just for a value outside the listed enumerators; it gives a failed comparison
  // something to print.
  return "?";
}

// Every test starts from a typical configured host and restores the
// process-wide record afterwards.
class PreflightChecks : public ::testing::Test {
 protected:
  FakePreflightService host;
  // Passed where a check should be judged by its own probes, with no firewall or proxy lines added
  // to its details.
  DetailResults noDetails;

 private:
  testing::ScopedPreflightConfig config_;
};

// The verdict comes from distribution, version and architecture together. A missing SELinux
// package can then turn it into a failure, but that depends on the distribution and on registry
// mode.
TEST_F(PreflightChecks, OSCompatibilityFollowsDistributionVersionAndArchitecture) {
  struct Case {
    std::string distribution;
    double version;
    std::string arch;
    bool registryMode;
    bool selinuxPackage;
    Verdict verdict;
    std::string message;
  };
  // Starts with a full stop and a line break because it is appended to the sentence about the
  // system. For rocky 7 that sentence is empty, so this text is the whole message.
  const std::string sel = ".\nFailed to find required SELinux policy package - container-selinux";
  // The package matters for rocky 9.3 and ol 10.1 in registry mode, where a pass and a warning
  // both become failures. It is also missing for rhel 9.4 and ol 8, which pass because registry
  // mode is off, and for debian, whose warning stays as it is. The name is compared with case:
  // "ubuntu" 22.04 is a known system, "Ubuntu" gets the warning for unlisted ones. Versions are
  // doubles, so 10.0 is printed as 10.
  const Case cases[] = {
      {"ubuntu", 18.04, "amd64", false, true, Verdict::Pass,
       "The current operating system ubuntu(amd64) and version 18.04 is supported"},
      {"ubuntu", 16.04, "amd64", false, true, Verdict::Fail,
       "the current operating system ubuntu(amd64) version 16.04 is neither supported nor "
       "compatible"},
      {"rhel", 7.9, "amd64", true, true, Verdict::Pass,
       "The current operating system rhel(amd64) and version 7.9 is supported"},
      {"rhel", 9.4, "amd64", false, false, Verdict::Pass,
       "The current operating system rhel(amd64) and version 9.4 is supported"},
      {"rhel", 10.0, "amd64", false, true, Verdict::Warn,
       "The current operating system rhel(amd64) and version 10 is not supported but may be "
       "compatible"},
      {"rhel", 7.5, "amd64", false, true, Verdict::Fail,
       "the current operating system rhel(amd64) version 7.5 is neither supported nor compatible"},
      {"debian", 12, "amd64", true, false, Verdict::Warn,
       "The current operating system debian(amd64) and version 12 is not supported but may be "
       "compatible"},
      {"ubuntu", 22.04, "arm64", false, true, Verdict::Fail,
       "the current operating system ubuntu(arm64) version 22.04 is neither supported nor "
       "compatible"},
      {"rocky", 9.3, "amd64", true, false, Verdict::Fail,
       "The current operating system rocky(amd64) and version 9.3 is supported" + sel},
      {"rocky", 7, "amd64", true, false, Verdict::Fail, sel},
      {"ol", 10.1, "amd64", true, false, Verdict::Fail,
       "The current operating system ol(amd64) and version 10.1 is not supported but may be "
       "compatible" +
           sel},
      {"ol", 8, "amd64", false, false, Verdict::Pass,
       "The current operating system ol(amd64) and version 8 is supported"},
      {"Ubuntu", 22.04, "amd64", false, true, Verdict::Warn,
       "The current operating system Ubuntu(amd64) and version 22.04 is not supported but may be "
       "compatible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distribution + " " + std::to_string(c.version) + " " + c.arch);
    Config().OsInfo = {c.distribution, c.version, c.arch};
    // Set again for each row, as the configuration is shared by the whole loop and would otherwise
    // carry over.
    Config().Setting.HalvexRegistry = c.registryMode;
    host.selinuxPackage = c.selinuxPackage;
    analyze::Result r = runOSCompatibilityCheck(host, noDetails);
    EXPECT_EQ(r.Title, "OS Compatibility");
    EXPECT_STREQ(name(r.Outcome), name(c.verdict));
    EXPECT_EQ(r.Message, c.message);
    // The installation advice must appear exactly when the message names the package, so the
    // expected details are derived from the expected message.
    bool selinuxFailure = c.message.find("container-selinux") != std::string::npos;
    EXPECT_EQ(r.Details, selinuxFailure
                             ? "Please install\nyum -y install container-selinux\n\nplease refer "
                               "Brevinode docs for more details.\n"
                             : "");
  }
}

TEST_F(PreflightChecks, ProcessorsAndMemoryHaveFixedThresholds) {
  struct Case {
    int32_t cpus;
    uint64_t memory;
    Verdict cpuVerdict;
    std::string cpuMessage;
    Verdict ramVerdict;
    std::string ramMessage;
  };
  // The memory limit is 3.5 GiB: 3.5 * 1073741824 = 3758096384 bytes passes and one byte less
  // fails. The printed size is cut to whole gigabytes, so both rows show ~3 GB although their
  // verdicts differ.
  const Case cases[] = {
      {2, 3758096384ULL, Verdict::Pass, "Number of CPUs Available >= 2. CPUS: 2", Verdict::Pass,
       "Total RAM ~4GB or more. TotalMemory: ~3 GB"},
      {1, 3758096383ULL, Verdict::Fail, "Number of CPUs Available < 2. CPUS: 1", Verdict::Fail,
       "Total RAM < ~4GB. TotalMemory: ~3 GB"},
      {16, 34359738368ULL, Verdict::Pass, "Number of CPUs Available >= 2. CPUS: 16", Verdict::Pass,
       "Total RAM ~4GB or more. TotalMemory: ~32 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpuMessage);
    host.cpus = c.cpus;
    host.memory = c.memory;
    analyze::Result cpu = runCPUCheck(host, noDetails);
    analyze::Result ram = runTotalRAMCompatibilityCheck(host, noDetails);
    EXPECT_EQ(cpu.Title, "Required CPUs");
    EXPECT_EQ(ram.Title, "Required RAM");
    EXPECT_STREQ(name(cpu.Outcome), name(c.cpuVerdict));
    EXPECT_EQ(cpu.Message, c.cpuMessage);
    EXPECT_STREQ(name(ram.Outcome), name(c.ramVerdict));
    EXPECT_EQ(ram.Message, c.ramMessage);
  }
  // When the host cannot answer, the check fails and shows the error text itself instead of a
  // count or size.
  host.cpus = tl::unexpected(Error("no processors listed"));
  host.memory = tl::unexpected(Error("memory value is negative: -1"));
  analyze::Result cpu = runCPUCheck(host, noDetails);
  analyze::Result ram = runTotalRAMCompatibilityCheck(host, noDetails);
  EXPECT_TRUE(cpu.IsFail());
  EXPECT_EQ(cpu.Message, "no processors listed");
  EXPECT_TRUE(ram.IsFail());
  EXPECT_EQ(ram.Message, "memory value is negative: -1");
}

TEST_F(PreflightChecks, DiskSpaceMeasuresTheSystemFoldersOrTheInstallDirectory) {
  // 5ULL << 30 is 5 GiB, below the 9.3 GB that /var needs. The other two folders keep the fake's
  // default disk, so a single short folder is enough to fail the whole check.
  host.disks["/var"] = DiskInfo{"/dev/sda2", 5ULL << 30, "/var"};
  analyze::Result r = runDiskSpaceCheck(host, noDetails);
  EXPECT_EQ(r.Title, "Disk Space");
  EXPECT_TRUE(r.IsFail());
  // The blocks come in a fixed order and the folders that pass are listed too; the *FAILED* mark
  // shows which one caused the verdict.
  EXPECT_EQ(
      r.Message,
      "FileSystem: /dev/sda1\nAvailable: ~100 GB (required >=0.5GB)\nMount: /usr/local/bin\n\n"
      "FileSystem: /dev/sda2\n*FAILED* Available: ~5 GB (required >=9.3GB)\nMount: /var\n\n"
      "FileSystem: /dev/sda1\nAvailable: ~100 GB (required >=0.2GB)\nMount: /etc\n\n");

  // An error for one folder takes the place of its block and fails the check.
  host.disks["/var"] = tl::unexpected(Error("open /var: permission denied"));
  r = runDiskSpaceCheck(host, noDetails);
  EXPECT_TRUE(r.IsFail());
  EXPECT_THAT(
      r.Message,
      HasSubstr("*FAILED* error getting info about folder /var: open /var: permission denied\n\n"));

  // With an install directory set, the three system folders are no longer measured: /var still
  // returns the error from above, yet the check passes.
  Config().InstallInfo.InstallDir = "/data/brevinode";
  // Exactly 10 GiB against a required 10.0GB, so the limit itself is enough.
  host.disks["/data"] = DiskInfo{"/dev/sdb1", 10ULL << 30, "/data"};
  r = runDiskSpaceCheck(host, noDetails);
  EXPECT_TRUE(r.IsPass());
  EXPECT_EQ(r.Message,
            "FileSystem: /dev/sdb1\nAvailable: ~10 GB (required >=10.0GB)\nMount: /data\n\n");
  auto calls = host.Calls();
  // The space is asked for /data, not for /data/brevinode, and just once.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetFreeSystemDiskspace /data"), 1);
}

// One host state with the results expected from two functions, since the detail and the check
// judge the same firewall differently.
struct FirewallCase {
  std::string name;
  // The first flag stands for firewalld, the second for ufw. When both are set, firewalld is the
  // one that is read.
  FirewallConfig config;
  // The values are enabled, running and the list of open ports, in that order; the same holds for
  // ufw below.
  FirewallStatus firewalld;
  FirewallStatus ufw;
  Verdict detailVerdict;
  std::string detailMessage;
  Verdict checkVerdict;
  std::string checkMessage;
  // Fragments that must occur somewhere in the details of the check; the text around them is not
  // compared.
  std::vector<std::string> detailsContain;
};

TEST_F(PreflightChecks, FirewallDetailAndCheckReadTheDaemonInUse) {
  // The US page, which is the one expected for the region the fixture starts with.
  const std::string docs =
      "https://docs.halvex.example/brevinode/r-Brevinode-deployNew-network-connections-US";
  const std::vector<FirewallRule> both = {{"6443", "tcp"}, {"10250", "tcp"}};
  // The two results often move in opposite directions. A running firewalld fails the detail even
  // with both ports open, while the check passes. A stopped daemon passes the detail, as it blocks
  // nothing, but the check warns. In the second row 10250 is open for udp only, which does not
  // satisfy the tcp rule, so that port is reported as a failure.
  const FirewallCase cases[] = {
      {"firewalld running with both ports",
       {true, false},
       {true, true, both},
       {},
       Verdict::Fail,
       "Local firewall configuration: (WARN) Installed & started. Please refer Brevinode docs (" +
           docs + ") for more details.",
       Verdict::Pass,
       "Local firewall configuration: Installed, enabled & started.",
       {"6443/tcp -- Success\n10250/tcp -- Success\n\nThe necessary firewall rules for operation "
        "have been found.\n\nPlease refer Brevinode docs (" +
        docs + ") for more details."}},
      {"firewalld running with only the API port",
       {true, true},
       {true, true, {{"6443", "tcp"}, {"10250", "udp"}}},
       {},
       Verdict::Fail,
       "Local firewall configuration: (WARN) Installed & started. Please refer Brevinode docs (" +
           docs + ") for more details.",
       Verdict::Fail,
       "Local firewall configuration: Installed, enabled & started.",
       {"6443/tcp -- Success\n10250/tcp -- Failure\n\nSome of the necessary firewall rules are "
        "missing from your system.\n\nTo open the required ports, use the firewall-cmd command.",
        "\tfirewall-cmd --reload\n\nPlease refer Brevinode docs (" + docs + ") for more details."}},
      {"ufw running with both ports",
       {false, true},
       {},
       {true, true, both},
       Verdict::Warn,
       "Local firewall configuration: Installed, enabled & started.",
       Verdict::Pass,
       "Local firewall configuration: Installed, enabled & started.",
       {"6443/tcp -- Success\n10250/tcp -- Success"}},
      {"ufw enabled but stopped",
       {false, true},
       {},
       {true, false, {}},
       Verdict::Pass,
       "Local firewall configuration: Installed, enabled & not started",
       Verdict::Warn,
       "Local firewall configuration: Installed, enabled & not started",
       {"The firewall daemon is enabled but not running.",
        "\tsudo ufw enable\n\n\nTo open the required ports, use the ufw command."}},
      {"firewalld installed, disabled",
       {true, false},
       {false, false, {}},
       {},
       Verdict::Pass,
       "Local firewall configuration: Installed, disabled & not started",
       Verdict::Warn,
       "Local firewall configuration: Installed, disabled & not started",
       {"The firewall daemon is installed but not running.",
        "\tsudo systemctl status firewalld\n\n\nTo open the required ports, use the firewall-cmd "
        "command."}},
      {"no daemon",
       {false, false},
       {},
       {},
       Verdict::Pass,
       "Local firewall configuration: Not enabled",
       Verdict::Warn,
       "Local firewall configuration: Not installed",
       {"No firewall daemon found. It is recommended, but not required, to install one to keep "
        "your network protected.\n\nThe following allowed TCP and UDP ports are required to ensure "
        "proper operation:\n\n\t6443/tcp\n\t10250/tcp\n\nPlease refer Brevinode docs (" +
        docs + ") for more details."}},
  };
  for (const FirewallCase& c : cases) {
    SCOPED_TRACE(c.name);
    host.firewallConfig = c.config;
    host.firewalld = c.firewalld;
    host.ufw = c.ufw;
    // Takes no detail list, because its own result is what gets handed to the connectivity checks.
    analyze::Result detail = runLocalFirewallDetail(host);
    EXPECT_EQ(detail.Title, "Local Firewall daemon");
    EXPECT_STREQ(name(detail.Outcome), name(c.detailVerdict));
    EXPECT_EQ(detail.Message, c.detailMessage);
    analyze::Result check = runLocalFirewallCheck(host, noDetails);
    EXPECT_EQ(check.Title, "Local Firewall daemon");
    EXPECT_STREQ(name(check.Outcome), name(c.checkVerdict));
    EXPECT_EQ(check.Message, c.checkMessage);
    for (const std::string& part : c.detailsContain) EXPECT_THAT(check.Details, HasSubstr(part));
  }
}

TEST_F(PreflightChecks, UnknownRegionLeavesTheDocumentationAddressEmpty) {
  // No documentation page is known for this region, so the address is left blank between the
  // brackets and the rest of the sentence stays.
  Config().Brev.Region.Assign("ap");
  host.firewallConfig = {true, false};
  // Enabled and running with no open ports, which makes both functions reach a text that quotes
  // the documentation address.
  host.firewalld = {true, true, {}};
  EXPECT_THAT(runLocalFirewallDetail(host).Message,
              HasSubstr("Please refer Brevinode docs () for more details."));
  EXPECT_THAT(runLocalFirewallCheck(host, noDetails).Details,
              HasSubstr("Please refer Brevinode docs () for more details."));
  // The region is read on each call, so changing it here is enough to get the EMEA page.
  Config().Brev.Region.Assign("eu");
  EXPECT_THAT(runLocalFirewallCheck(host, noDetails).Details,
              HasSubstr("(https://docs.halvex.example/brevinode/"
                        "r-Brevinode-deployNew-network-connections-EMEA)"));
}

TEST_F(PreflightChecks, ProxyDetailListsTheVariablesFound) {
  // Finding no variables counts as a failure here, although a host without a proxy is normal: the
  // outcome tells the connectivity checks to mention it. Compare runProxyEnvVarsCheck, which
  // passes in that case.
  EXPECT_TRUE(runProxyEnvVarDetail(host).IsFail());
  EXPECT_EQ(runProxyEnvVarDetail(host).Message,
            "Proxy environment variables: No proxy variables detected");
  // A variable that is set but empty is still listed, as "http_proxy=" with nothing after it.
  host.env = {{"http_proxy", ""}, {"no_proxy", "localhost"}};
  analyze::Result detail = runProxyEnvVarDetail(host);
  EXPECT_EQ(detail.Title, "Proxy environment variables information");
  EXPECT_TRUE(detail.IsPass());
  EXPECT_EQ(
      detail.Message,
      "Proxy environment variables: Proxy variables detected - http_proxy=, no_proxy=localhost");
}

// The firewall result can change a verdict, add a line, or do neither, depending on its outcome
// and on the check that receives it. The proxy result adds its line in each of these rows.
TEST_F(PreflightChecks, DetailsFoldIntoTheConnectivityChecks) {
  // The firewall detail is built by hand in three outcomes, so the folding is tested apart from
  // how the detail is worked out.
  analyze::Result firewallFailed("Local Firewall daemon");
  firewallFailed.Fail("firewalld running");
  analyze::Result ufwWarned("Local Firewall daemon");
  ufwWarned.Warn("ufw running");
  analyze::Result firewallPassed("Local Firewall daemon");
  firewallPassed.Pass("not enabled");
  analyze::Result proxy("Proxy environment variables information");
  proxy.Fail("no proxy");

  struct Case {
    std::string name;
    analyze::Result firewall;
    // True makes the SSL, endpoint, HTTP and gRPC answers of the fake fail together.
    bool probesFail;
    Verdict ssl, core, http, grpc;
    // Applies to the SSL decryption and core URL checks, which show the firewall line even if
    // their probes succeed.
    bool firewallLineInConnectivity;
    // Applies to the HTTP and gRPC checks, which show the firewall line just when their own
    // connection failed.
    bool firewallLineInConnection;
  };
  // A failed firewall detail sets SSL and core to a warning whether or not the probes work, so for
  // core it softens a failure: with probes failing, ufwWarned gives Fail but firewallFailed gives
  // Warn. HTTP and gRPC follow their own probe alone. A firewall that passed adds no line
  // anywhere.
  const Case cases[] = {
      {"firewalld failed, probes pass", firewallFailed, false, Verdict::Warn, Verdict::Warn,
       Verdict::Pass, Verdict::Pass, true, false},
      {"ufw warned, probes pass", ufwWarned, false, Verdict::Pass, Verdict::Pass, Verdict::Pass,
       Verdict::Pass, true, false},
      {"ufw warned, probes fail", ufwWarned, true, Verdict::Warn, Verdict::Fail, Verdict::Fail,
       Verdict::Fail, true, true},
      {"firewall passed, probes fail", firewallPassed, true, Verdict::Warn, Verdict::Fail,
       Verdict::Fail, Verdict::Fail, false, false},
      {"firewalld failed, probes fail", firewallFailed, true, Verdict::Warn, Verdict::Warn,
       Verdict::Fail, Verdict::Fail, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePreflightService h;
    if (c.probesFail) {
      h.sslDecrypted["api.us.example.test"] = true;
      h.unreachableHosts = {"api.us.example.test"};
      h.http = tl::unexpected(Error("http down"));
      h.grpc = tl::unexpected(Error("grpc down"));
    }
    // The order matters, as the firewall line is expected before the proxy line.
    DetailResults details = {c.firewall, proxy};
    // Each folded detail becomes one line: a small ring, a space, the message and a line break.
    std::string firewallLine = "\u2218 " + c.firewall.Message + "\n";
    std::string proxyLine = "\u2218 no proxy\n";
    analyze::Result ssl = runSSLDecryptionCheck(h, details);
    analyze::Result core = runCoreURLConnectivityCheck(h, details);
    analyze::Result http = runHTTPConnectionCheck(h, details);
    analyze::Result grpc = runGRPCConnectionCheck(h, details);
    EXPECT_STREQ(name(ssl.Outcome), name(c.ssl));
    EXPECT_STREQ(name(core.Outcome), name(c.core));
    EXPECT_STREQ(name(http.Outcome), name(c.http));
    EXPECT_STREQ(name(grpc.Outcome), name(c.grpc));
    for (const analyze::Result* r : {&ssl, &core}) {
      // These two checks list their endpoints first, so the folded lines are looked for at the
      // end.
      EXPECT_THAT(r->Details, ::testing::EndsWith(
                                  (c.firewallLineInConnectivity ? firewallLine : "") + proxyLine));
    }
    // With no endpoint list of their own, these details hold the folded lines and nothing else, so
    // they can be compared in full.
    EXPECT_EQ(http.Details, (c.firewallLineInConnection ? firewallLine : "") + proxyLine);
    EXPECT_EQ(grpc.Details, (c.firewallLineInConnection ? firewallLine : "") + proxyLine);
  }
}

TEST_F(PreflightChecks, SSLDecryptionCountsEveryEndpointOutcome) {
  struct Case {
    // Three answers are possible: not decrypted, decrypted, or an error.
    Result<bool> answer;
    Verdict verdict;
    std::string message;
    std::string details;
  };
  // An error counts as decrypted, since a certificate from an unknown authority is a typical sign
  // of a proxy that opens the traffic. In the third row the count is therefore 1 - decrypted, and
  // the details carry the error text in place of the word.
  const Case cases[] = {
      {false, Verdict::Pass,
       "Validating SSL Decryption to required SaaS URLs - ( 0 - decrypted, 1 - not decrypted)",
       "api.us.example.test 443 : Not decrypted\n\n"},
      {true, Verdict::Warn,
       "Validating SSL Decryption to required SaaS URLs - ( 1 - decrypted, 0 - not decrypted)",
       "api.us.example.test 443 : Decrypted\n\n"},
      {tl::unexpected(Error("x509: certificate signed by unknown authority")), Verdict::Warn,
       "Validating SSL Decryption to required SaaS URLs - ( 1 - decrypted, 0 - not decrypted)",
       "api.us.example.test 443 : x509: certificate signed by unknown authority\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.details);
    FakePreflightService h;
    h.sslDecrypted["api.us.example.test"] = c.answer;
    analyze::Result r = runSSLDecryptionCheck(h, noDetails);
    EXPECT_EQ(r.Title, "SSL Decryption");
    EXPECT_STREQ(name(r.Outcome), name(c.verdict));
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.Details, c.details);
    // The API host is the one endpoint asked, over TLS because the configured address uses https.
    EXPECT_EQ(h.Calls(),
              std::vector<std::string>{"CheckSSLDecryption api.us.example.test 443 tls"});
  }
}

TEST_F(PreflightChecks, CoreURLConnectivityProbesDownloadRegistryAndAPIHosts) {
  // One of three hosts is unreachable, which gives 1 failure and 2 successes, and one failure is
  // enough to fail the check.
  host.unreachableHosts = {"registry.example.test"};
  analyze::Result r = runCoreURLConnectivityCheck(host, noDetails);
  EXPECT_EQ(r.Title, "SaaS URLs connectivity");
  EXPECT_TRUE(r.IsFail());
  EXPECT_EQ(r.Message, "Validating access to required SaaS URLs - ( 1 - failure, 2 - success)");
  // The lines are searched for one by one, so the order of the hosts is not fixed by this test.
  EXPECT_THAT(r.Details, HasSubstr("registry.example.test 443 : Failure\n"));
  EXPECT_THAT(r.Details, HasSubstr("download.halvex.example 443 : Success\n"));
  EXPECT_THAT(r.Details, HasSubstr("api.us.example.test 443 : Success\n"));
  EXPECT_THAT(r.Details, ::testing::EndsWith("\n\n"));

  FakePreflightService bundle;
  // With a bundle the download and registry hosts are not probed, which leaves the API host and a
  // count of 1.
  Config().Brev.UseBundle = true;
  // The devstack name becomes part of the host: dev7 gives api-dev7.qa.halvex.example.
  Config().Brev.Devstack = "dev7";
  r = runCoreURLConnectivityCheck(bundle, noDetails);
  EXPECT_TRUE(r.IsPass());
  EXPECT_EQ(r.Message, "Validating access to required SaaS URLs - ( 0 - failure, 1 - success)");
  EXPECT_EQ(bundle.Calls(),
            std::vector<std::string>{"TestEndpoint api-dev7.qa.halvex.example 443"});
}

TEST_F(PreflightChecks, UnparsableAPIAddressFailsTheNetworkChecks) {
  // Neither the space in the host nor the port above 65535 is valid in a URL.
  Config().Brev.CloudAPIBaseURL = "https://exa mple.test:99999";
  for (CheckFunc check :
       {runSSLDecryptionCheck, runCoreURLConnectivityCheck, runGRPCConnectionCheck}) {
    FakePreflightService h;
    analyze::Result r = check(h, noDetails);
    SCOPED_TRACE(r.Title);
    EXPECT_TRUE(r.IsFail());
    // Just the start of the message is compared; the reason given by the parser may vary.
    EXPECT_THAT(r.Message, StartsWith("parse \"https://exa mple.test:99999\": "));
    // The address has to be parsed before the first probe, so no SSL, endpoint or gRPC call may
    // have been made.
    for (const std::string& call : h.Calls()) {
      EXPECT_THAT(
          call, ::testing::Not(::testing::AnyOf(StartsWith("CheckSSL"), StartsWith("TestEndpoint"),
                                                StartsWith("TestGRPC"))));
    }
  }
  // A devstack names its own API host, so the address is not needed there.
  Config().Brev.Devstack = "dev7";
  FakePreflightService h;
  EXPECT_TRUE(runSSLDecryptionCheck(h, noDetails).IsPass());
}

TEST_F(PreflightChecks, HTTPAndGRPCChecksUseTheAPIAddress) {
  // A port other than 443 shows how each check treats it: HTTP keeps 8443 and adds its own path,
  // while gRPC takes the host name alone and connects to port 443.
  Config().Brev.CloudAPIBaseURL = "https://api.us.example.test:8443";
  analyze::Result http = runHTTPConnectionCheck(host, noDetails);
  analyze::Result grpc = runGRPCConnectionCheck(host, noDetails);
  EXPECT_EQ(http.Title, "SaaS API URL Connection");
  EXPECT_EQ(http.Message,
            "The connection to https://api.us.example.test:8443/system/socket2 was successfully "
            "established");
  EXPECT_EQ(grpc.Title, "Brevinode GRPC Connection");
  EXPECT_EQ(grpc.Message, "The connection to api.us.example.test:443 was successfully established");
  auto calls = host.Calls();
  EXPECT_THAT(calls, ::testing::Contains(
                         "TestHTTPConnection https://api.us.example.test:8443/system/socket2"));
  EXPECT_THAT(calls, ::testing::Contains("TestGRPCConnection api.us.example.test:443 tls"));

  FakePreflightService plain;
  // The scheme picks the transport, so http leads to a plain gRPC connection. The brackets of the
  // IPv6 address must survive, and 8080 is again replaced by 443.
  Config().Brev.CloudAPIBaseURL = "http://[fd00::5]:8080";
  plain.grpc = tl::unexpected(Error(
      "failed to connect to [fd00::5]:443. Please check your firewall settings. Error: timeout"));
  grpc = runGRPCConnectionCheck(plain, noDetails);
  EXPECT_TRUE(grpc.IsFail());
  EXPECT_EQ(
      grpc.Message,
      "failed to connect to [fd00::5]:443. Please check your firewall settings. Error: timeout");
  // The full list is compared, so this check makes exactly one call on the service.
  EXPECT_EQ(plain.Calls(), std::vector<std::string>{"TestGRPCConnection [fd00::5]:443 plain"});
}

// Collects the checks that turn one answer of the host into a verdict, including what happens when
// the answer is an error.
TEST_F(PreflightChecks, HostStateChecksTurnAnswersIntoVerdicts) {
  struct Case {
    std::string name;
    // Changes the fresh fake before the check runs; an empty function keeps the fake's defaults,
    // which describe a host that passes.
    std::function<void(FakePreflightService&)> arrange;
    CheckFunc check;
    Verdict verdict;
    std::string message;
  };
  const Case cases[] = {
      {"k3s absent", [](auto&) {}, runBrevInstallationCheck, Verdict::Pass,
       "Brevinode is currently not installed"},
      {"k3s present", [](auto& h) { h.k3sInstalled = true; }, runBrevInstallationCheck,
       Verdict::Fail, "Brevinode is already installed"},
      {"k3s unknown",
       [](auto& h) {
         h.k3sInstalled =
             tl::unexpected(Error("failed to check whether Brevinode cluster is installed, error: "
                                  "stat: permission denied"));
       },
       runBrevInstallationCheck, Verdict::Warn,
       "failed to check whether Brevinode cluster is installed, error: stat: permission denied"},
      {"address outside", [](auto&) {}, runIPAddressCollisionCheck, Verdict::Pass,
       "The VM IP address 192.168.1.10 does not overlap with k3s networks 10.42.0.0/16 nor "
       "10.43.0.0/16"},
      {"address inside service range", [](auto& h) { h.vmIP = std::string("10.43.7.1"); },
       runIPAddressCollisionCheck, Verdict::Fail,
       "The VM IP address 10.43.7.1 overlaps with k3s networks 10.42.0.0/16 or 10.43.0.0/16"},
      {"no address",
       [](auto& h) { h.vmIP = tl::unexpected(Error("could not retrieve local IP first step")); },
       runIPAddressCollisionCheck, Verdict::Fail, "could not retrieve local IP first step"},
      {"ndots:1", [](auto&) {}, runNdotsCheck, Verdict::Pass, "resolv.conf has ndots:1 option"},
      {"ndots:5",
       [](auto& h) {
         // The first flag says that ndots:1 was found, the second that a greater value was found.
         h.ndots = NdotsOptions{false, true};
       },
       runNdotsCheck, Verdict::Fail,
       "resolv.conf has a ndots option set to a value greater than 1"},
      {"no ndots",
       [](auto& h) {
         // With neither flag set the option is absent, which is a warning and not a failure.
         h.ndots = NdotsOptions{false, false};
       },
       runNdotsCheck, Verdict::Warn, "resolv.conf does not have ndots:1 option"},
      {"resolv.conf unreadable", [](auto& h) { h.ndots = tl::unexpected(Error("exit status 1")); },
       runNdotsCheck, Verdict::Fail, "exit status 1"},
      {"core dumps discarded", [](auto&) {}, runKernelCorePatternCheck, Verdict::Pass,
       "kernel.core_pattern is set to ignore all core dumps"},
      {"core dumps kept", [](auto& h) { h.corePatternDiscarded = false; },
       runKernelCorePatternCheck, Verdict::Warn,
       "kernel.core_pattern is not set to \"|/bin/false\"; "
       "see\nhttps://docs.halvex.example/brevinode/security/t-Brevinode-security-hardening/\nfor "
       "further details on how to change"},
      {"core pattern unreadable",
       [](auto& h) {
         // Failing to read the setting is a failure, whereas reading a value that keeps core dumps
         // is just a warning.
         h.corePatternDiscarded =
             tl::unexpected(Error("failed to check kernel.core_pattern sysctl: denied"));
       },
       runKernelCorePatternCheck, Verdict::Fail,
       "failed to check kernel.core_pattern sysctl: denied"},
      {"/var exec", [](auto&) {}, runVARIsMountedCheck, Verdict::Pass,
       "/var mounted as executable"},
      {"/var noexec", [](auto& h) { h.varMountOptions = std::string("rw,nosuid,noexec"); },
       runVARIsMountedCheck, Verdict::Fail,
       "/var mounted as non-executable - mount_options: rw,nosuid,noexec\n"},
      {"units absent", [](auto&) {}, runSystemServicesCheckOnRHEL, Verdict::Pass,
       "nm-cloud-setup.service is not installed\n\nnm-cloud-setup.timer is not installed\n\n"},
      {"timer enabled",
       [](auto& h) {
         // The pair holds the text to show and whether the unit is acceptable. Both units are
         // reported, each followed by a blank line, and one bad unit fails the check.
         h.services["nm-cloud-setup.timer"] = {"*FAILED* nm-cloud-setup.timer is enabled", false};
       },
       runSystemServicesCheckOnRHEL, Verdict::Fail,
       "nm-cloud-setup.service is not installed\n\n*FAILED* nm-cloud-setup.timer is enabled\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row keeps one arrangement from leaking into the next.
    FakePreflightService h;
    c.arrange(h);
    analyze::Result r = c.check(h, noDetails);
    EXPECT_STREQ(name(r.Outcome), name(c.verdict));
    EXPECT_EQ(r.Message, c.message);
  }
}

TEST_F(PreflightChecks, NdotsAdviceAccompaniesEveryAnsweredVerdict) {
  analyze::Result r = runNdotsCheck(host, noDetails);
  EXPECT_THAT(r.Details,
              StartsWith("\"ndots\" is a configuration option in the \"/etc/resolv.conf\" file "
                         "that determines how DNS queries are processed. \nIt specifies"));
  // If the file could not be read there is nothing to advise on, so the details stay empty and the
  // message carries the error.
  host.ndots = tl::unexpected(Error("exit status 1"));
  EXPECT_EQ(runNdotsCheck(host, noDetails).Details, "");
}

TEST_F(PreflightChecks, IPCollisionReportsAMalformedRange) {
  // The prefix length is missing. The check has to report this, since skipping the range would let
  // a colliding address pass.
  Config().Kubernetes.ServiceCIDR = "10.43.0.0";
  analyze::Result r = runIPAddressCollisionCheck(host, noDetails);
  EXPECT_TRUE(r.IsFail());
  EXPECT_EQ(r.Message, "invalid CIDR address: 10.43.0.0");
}

TEST_F(PreflightChecks, ProxyVariablesMustLeaveTheClusterRangesUnproxied) {
  // Opens the message in each row, whatever the verdict, so the rows add just their last part to
  // it.
  const std::string intro =
      "The no_proxy variable defines traffic that is not sent to the network proxy configured in "
      "the http_proxy or https_proxy environment variables.\n"
      "Traffic internal to the Brevinode appliance should not be proxied to ensure that it works "
      "correctly.\n\n";
  // Names the setting behind each range, so a user can see where a value came from; "default
  // value" is added when the range equals the built-in one.
  const std::string defaultOrigin =
      "\t10.42.0.0/16 - provided by BREVINODE_CLUSTER_CIDR default value\n\t10.43.0.0/16 - "
      "provided by BREVINODE_SERVICE_CIDR default value";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    // The configured ranges; when both are empty the check falls back to the default ones and
    // prints no lines about their origin.
    std::string cluster, service;
    Verdict verdict;
    std::string message;
    std::string details;
  };
  const Case cases[] = {
      {"no proxy",
       {},
       "10.42.0.0/16",
       "10.43.0.0/16",
       Verdict::Pass,
       intro + "Proxy environment variables are not used",
       ""},
      {"blank proxy",
       {{"http_proxy", "   "}},
       "10.42.0.0/16",
       "10.43.0.0/16",
       Verdict::Pass,
       intro + "Proxy environment variables are not used",
       ""},
      {"no no_proxy",
       {{"http_proxy", " http://proxy:3128 "}},
       "10.42.0.0/16",
       "10.43.0.0/16",
       Verdict::Warn,
       intro + "At least one of http_proxy or https_proxy is set, but no_proxy is not set",
       "Proxy variables detected - http_proxy=http://proxy:3128"},
      {"covered",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "localhost,10.42.0.0/16,10.43.0.0/16"}},
       "10.42.0.0/16",
       "10.43.0.0/16",
       Verdict::Pass,
       intro + "Proxy settings seem OK as no_proxy contains 10.42.0.0/16,10.43.0.0/16\n" +
           defaultOrigin,
       "Proxy variables detected - https_proxy=http://p:1, "
       "no_proxy=localhost,10.42.0.0/16,10.43.0.0/16"},
      {"not covered, custom range",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "10.42.0.0/16"}},
       "10.50.0.0/16",
       "10.43.0.0/16",
       Verdict::Warn,
       intro + "no_proxy should contain 10.50.0.0/16,10.43.0.0/16\n\t10.50.0.0/16 - provided by "
               "BREVINODE_CLUSTER_CIDR\n\t10.43.0.0/16 - provided by BREVINODE_SERVICE_CIDR "
               "default value",
       "Proxy variables detected - http_proxy=http://p:1, no_proxy=10.42.0.0/16"},
      {"no ranges configured, defaults covered",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "10.42.0.0/16,10.43.0.0/16"}},
       "",
       "",
       Verdict::Pass,
       intro + "Proxy settings seem OK as no_proxy contains default cluster-cidr 10.42.0.0/16 and "
               "default service-cidr 10.43.0.0/16",
       "Proxy variables detected - http_proxy=http://p:1, no_proxy=10.42.0.0/16,10.43.0.0/16"},
      {"no ranges configured, defaults missing",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "localhost"}},
       "",
       "",
       Verdict::Warn,
       intro + "no_proxy should contain 10.42.0.0/16,10.43.0.0/16",
       "Proxy variables detected - http_proxy=http://p:1, no_proxy=localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePreflightService h;
    h.env = c.env;
    // Both ranges are assigned in each pass, since the last rows need them empty and the rows
    // before them do not.
    Config().Kubernetes.ClusterCIDR = c.cluster;
    Config().Kubernetes.ServiceCIDR = c.service;
    analyze::Result r = runProxyEnvVarsCheck(h, noDetails);
    EXPECT_EQ(r.Title, "Proxy environment variables");
    EXPECT_STREQ(name(r.Outcome), name(c.verdict));
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.Details, c.details);
  }
}

TEST_F(PreflightChecks, InstallDirectoryCheckRefusesAPopulatedRancherDirectory) {
  Config().InstallInfo.InstallDir = "/data/brevinode";
  // This explanation is part of the message on success as well; a failure appends its reason to
  // it.
  const std::string text =
      "Installing Brevinode in a directory maintains data, bin, rancher directories under "
      "/data/brevinode.\n"
      "Also this requires creating softlink for /etc/rancher in rancher folder within "
      "/data/brevinode";
  // The folder to inspect is an argument, so a real temporary directory can stand in for the
  // system one.
  testing::TempDir dir;
  analyze::Result absent = checkInstallInDir(dir.str() + "/rancher");
  EXPECT_EQ(absent.Title, "Install Directory check");
  EXPECT_TRUE(absent.IsPass());
  EXPECT_EQ(absent.Message, text);
  // An existing but empty folder still passes: content is what blocks the installation, not the
  // folder itself.
  std::filesystem::create_directories(dir.path() / "rancher");
  EXPECT_TRUE(checkInstallInDir(dir.str() + "/rancher").IsPass());
  // The file lies one level further down, in k3s, so the rancher folder now has an entry and the
  // same call must fail.
  dir.Write("rancher/k3s/config.yaml", "x");
  analyze::Result populated = checkInstallInDir(dir.str() + "/rancher");
  EXPECT_TRUE(populated.IsFail());
  EXPECT_EQ(populated.Message, text +
                                   ".\n\nPlease check and remove directory /etc/rancher, which "
                                   "exists and has some contents");
}

}  // namespace
}  // namespace brev

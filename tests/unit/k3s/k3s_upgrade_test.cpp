/*
 * Runs the k3s upgrade, restart and version query against temporary directories and a scripted
 * operator that records each command. The fixture builds an old installation and registers effects
 * that write the files a download would have left, so the tests can compare commands, file
 * contents and leftovers. Tests steer a run by changing the configuration, the listed digest or
 * the operator's failures before the call. Two plain tests at the end cover the parsing of
 * checksum lists and shell quoting.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "fakes/recording_logger.h"
#include "fakes/scoped_config.h"
#include "fakes/scripted_exec_operator.h"
#include "k3s/k3s_download.h"
#include "k3s/k3s_maintenance.h"
#include "k3s/shell_word.h"
#include "log/logger.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::ReadFile;
using testing::ScopedConfig;
using testing::ScopedCwd;
using testing::ScriptedExecOperator;
using testing::TempDir;

// The two contents differ, so comparing the bytes of bin/k3s tells whether the swap took place.
const char* kBinary = "#!/bin/sh\necho k3s version v1.30.5+k3s1\n";
const char* kOldBinary = "#!/bin/sh\necho k3s version v1.29.0+k3s1\n";
// What the download commands hold: k3s and the list.
const char* kK3sDownload = "/k3s https://";
const char* kListDownload = "sha256sum-amd64.txt";

// The working directory (where downloads land) holds an installation
// directory "inst" with bin/k3s; the fake download site serves kBinary.
class K3sUpgradeTest : public ::testing::Test {
 protected:
  // The working directory is already the temporary one when the body runs, which Sha256Hex relies
  // on for its probe file.
  K3sUpgradeTest() : cwd(dir.path()) {
    Config().Kubernetes.K3sInstallURL = "https://dl.example/k3s/v1.30.5";
    // This value returns as the limit in the commands for the checksum list and the restart; the
    // k3s download is expected with 1800 instead.
    Config().Setting.TimeoutSeconds = 300;
    installDir = (dir.path() / "inst").string();
    bin = installDir + "/bin";
    Config().InstallInfo.InstallDir = installDir;
    dir.Write("inst/bin/k3s", kOldBinary);
    listed = Sha256Hex(kBinary);
    // The effects capture the fixture and read its fields when a command runs, so a test can still
    // change the listed digest after construction.
    op.effects = {
        {kK3sDownload,
         [this] {
           std::ofstream(downloads() + "/k3s") << kBinary;
           return "";
         }},
        {kListDownload,
         [this] {
           // The list opens with an entry for another file, so the upgrade has to pick the line by
           // name. An empty digest leaves the k3s line out altogether.
           std::ofstream(downloads() + "/sha256sum-amd64.txt")
               << std::string(64, 'a') << "  k3s-airgap-images-amd64.tar\n"
               << (listed.empty() ? "" : listed + "  k3s\n");
           return "";
         }},
    };
  }

  static std::string Sha256Hex(const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed. The probe is removed afterwards because ExpectNoDownloads accepts
    // nothing but "inst" in this directory.
    std::ofstream("probe.bin", std::ios::binary) << content;
    auto digest = Sha256OfFile("probe.bin");
    std::filesystem::remove("probe.bin");
    return *digest;
  }
  std::vector<std::string> Entries(const std::string& path) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Nothing downloaded is left, in the working directory or elsewhere.
  void ExpectNoDownloads() const {
    EXPECT_EQ(Entries(dir.str()), std::vector<std::string>{"inst"});
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
  // The private download directory of the run (remembered once seen).
  std::string downloads() {
    // Called from an effect, this finds the directory while the upgrade is still using it. Once
    // the directory is gone the loop finds nothing and the remembered path is returned.
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
      lastDownloads = entry.path().string();
    }
    return lastDownloads;
  }
  // The commands run, with the download directory as $D.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines = op.Lines();
    for (std::string& line : lines) {
      // The test for an empty path is needed because an empty string is found at position 0 every
      // time, so the loop would insert $D without end.
      for (auto at = line.find(lastDownloads); !lastDownloads.empty() && at != std::string::npos;
           at = line.find(lastDownloads)) {
        line.replace(at, lastDownloads.size(), "$D");
      }
    }
    return lines;
  }

  // Declaration order matters: dir is built before cwd and tmp before tmpEnv, which take their
  // paths from them. Destruction runs in reverse, so both directories outlive the objects that
  // point to them.
  ScopedConfig config;
  TempDir dir;
  ScopedCwd cwd;
  ScriptedExecOperator op;
  std::string installDir, bin;
  std::string listed;
  TempDir tmp;
  testing::ScopedEnv tmpEnv{"TMPDIR", tmp.str()};
  std::string lastDownloads;
};

TEST_F(K3sUpgradeTest, DownloadsVerifiesSwapsInAndRestartsUnderTimeLimits) {
  ASSERT_TRUE(UpgradeK3sDistributionForCommonLinux(op));
  // The order is part of the check: both downloads come before the restart, and each command is
  // wrapped in timeout with its own limit.
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "timeout -k 10 1800 bash -c 'curl -fsSL --connect-timeout 30 --speed-limit 1024 "
                "--speed-time 60 -o $D/k3s https://dl.example/k3s/v1.30.5/k3s'",
                "timeout -k 10 300 bash -c 'curl -fsSL --connect-timeout 30 --speed-limit 1024 "
                "--speed-time 60 -o $D/sha256sum-amd64.txt "
                "https://dl.example/k3s/v1.30.5/sha256sum-amd64.txt'",
                "timeout -k 10 300 bash -c 'systemctl stop k3s && systemctl start k3s'"}));
  EXPECT_EQ(op.ran[0].description, "Downloading latest stable k3s");
  EXPECT_EQ(op.ran[2].description, "Restarting k3s cluster");
  EXPECT_EQ(ReadFile(bin + "/k3s"), kBinary);
  EXPECT_EQ(ReadFile(bin + "/k3s.previous"), kOldBinary);
  struct stat st {};
  ASSERT_EQ(stat((bin + "/k3s").c_str(), &st), 0);
  // The mask drops the file type bits. A file written through ofstream gets no execute permission,
  // so 0755 has to come from the upgrade.
  EXPECT_EQ(st.st_mode & 0777, 0755);
  EXPECT_EQ(Entries(bin), (std::vector<std::string>{"k3s", "k3s.previous"}));
  ExpectNoDownloads();
}

TEST_F(K3sUpgradeTest, SELinuxLabelsTheExecutableInPlace) {
  struct Case {
    std::string installDir;
    std::string label;
  };
  // The second directory holds spaces, double quotes and an apostrophe. The path is quoted once
  // inside the label command, and that whole command is quoted again for bash -c.
  const Case cases[] = {
      {"inst", "semanage fcontext -a -t bin_t " + (dir.path() / "inst/bin/k3s").string() +
                   " && restorecon -Rv " + (dir.path() / "inst/bin/k3s").string()},
      {"my \"edge\" it's", "semanage fcontext -a -t bin_t " +
                               ShellWord((dir.path() / "my \"edge\" it's/bin/k3s").string()) +
                               " && restorecon -Rv " +
                               ShellWord((dir.path() / "my \"edge\" it's/bin/k3s").string())},
  };
  Config().OsInfo.Distribution = "rocky";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installDir);
    // Each case starts from the old executable, so finding kBinary at the end proves that this run
    // did the swap.
    dir.Write(c.installDir + "/bin/k3s", kOldBinary);
    Config().InstallInfo.InstallDir = (dir.path() / c.installDir).string();
    op.ran.clear();
    ASSERT_TRUE(UpgradeK3sDistributionForCommonLinux(op));
    // The four commands are two downloads, the labelling at index 2 and the restart, so the label
    // is set before the service starts again.
    ASSERT_EQ(op.ran.size(), 4u);
    EXPECT_EQ(op.ran[2].command, "timeout -k 10 300 bash -c " + ShellWord(c.label));
    EXPECT_EQ(ReadFile(dir.path() / c.installDir / "bin/k3s"), kBinary);
  }
}

TEST_F(K3sUpgradeTest, DownloadAddressIsQuotedWhenItHoldsShellCharacters) {
  Config().Kubernetes.K3sInstallURL = "https://dl.example/k3s?x=1&y=$(id)";
  // Without a listed digest the upgrade must fail, which is enough here since only the first
  // command is examined.
  listed = "";
  ASSERT_FALSE(UpgradeK3sDistributionForCommonLinux(op));
  // The address alone is a quoted word and /k3s follows outside the quotes. The outer quoting for
  // bash -c then turns each inner single quote into '\''.
  EXPECT_EQ(Lines()[0],
            "timeout -k 10 1800 bash -c 'curl -fsSL --connect-timeout 30 --speed-limit 1024 "
            "--speed-time 60 -o $D/k3s '\\''https://dl.example/k3s?x=1&y=$(id)'\\''/k3s'");
}

TEST_F(K3sUpgradeTest, AFailureLeavesTheInstalledK3sAndNoDownloadBehind) {
  struct Case {
    const char* name;
    std::string listed;  // "-": the right digest
    std::string failing;
    int timedOut;  // exit status of the download, 0 for none
    std::string message;
  };
  const Case cases[] = {
      {"different digest", std::string(64, 'b'), "", 0,
       "downloaded k3s does not match its published checksum (expected " + std::string(64, 'b') +
           ", got " + Sha256Hex(kBinary) + "); the installed k3s is unchanged"},
      {"not listed", "", "", 0,
       "no checksum for k3s in sha256sum-amd64.txt; the installed k3s is unchanged"},
      {"download refused (404 with curl -f)", "-", kK3sDownload, 0,
       "error downloading latest Brevinode cluster, please check k3s.log for more details"},
      {"download stalled past its limit", "-", "", 124,
       "error downloading latest Brevinode cluster, please check k3s.log for more details"},
      {"checksum list refused", "-", kListDownload, 0,
       "error downloading the checksum of latest Brevinode cluster, please check k3s.log for more "
       "details"},
  };
  // The operator and the listed digest are shared by all cases, so the failures of the previous
  // case are cleared before the next is set up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    op.ran.clear();
    op.failing = {};
    op.exitCodes.clear();
    if (!c.failing.empty()) op.failing = {c.failing};
    // 124 is the status with which timeout reports that the command ran past its limit.
    if (c.timedOut != 0) op.exitCodes[kK3sDownload] = c.timedOut;
    listed = c.listed == "-" ? Sha256Hex(kBinary) : c.listed;
    auto result = UpgradeK3sDistributionForCommonLinux(op);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(ReadFile(bin + "/k3s"), kOldBinary);
    // The lone k3s entry shows that a failed run leaves no k3s.previous either.
    EXPECT_EQ(Entries(bin), std::vector<std::string>{"k3s"});
    for (const auto& line : op.Lines()) EXPECT_EQ(line.find("systemctl"), std::string::npos);
    ExpectNoDownloads();
  }
}

TEST_F(K3sUpgradeTest, ATimedOutCommandSaysSo) {
  auto logger = std::make_shared<testing::RecordingLogger>();
  SetLogger(logger);
  op.exitCodes["systemctl"] = 124;
  auto result = UpgradeK3sDistributionForCommonLinux(op);
  // The logger is reset before the first assertion, because a failing ASSERT returns at once and
  // would leave the recording logger installed for later tests.
  SetLogger(nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "error restarting Brevinode cluster, please check k3s.log for more details");
  // The returned error stays general; the limit that was exceeded, 300s from the configured
  // timeout, appears only in the log.
  EXPECT_TRUE(logger->Has(LogLevel::Error,
                          "Restarting k3s cluster did not finish within 300s and was stopped"));
}

// The host is rooted in a directory of its own, so what runs on the
// machine of the test does not matter.
TEST_F(K3sUpgradeTest, TheTargetDirectoryIsCheckedBeforeAnythingIsDownloaded) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // under the root
    std::vector<std::string> dirs;
    std::string message;
  };
  const Case cases[] = {
      {"no bin directory",
       {},
       {"other"},
       "/other/bin is not a directory; the installed k3s is unchanged (check --install-dir)"},
      {"bin is a file",
       {"other/bin"},
       {},
       "/other/bin is not a directory; the installed k3s is unchanged (check --install-dir)"},
      {"bin without k3s: the version would be read elsewhere",
       {},
       {"other/bin"},
       "k3s runs from /usr/local/bin, not from /other/bin; the installed k3s is unchanged "
       "(check --install-dir)"},
      {"a k3s in /usr/local/bin runs first",
       {"other/bin/k3s", "usr/local/bin/k3s"},
       {},
       "k3s runs from /usr/local/bin, not from /other/bin; the installed k3s is unchanged "
       "(check --install-dir)"},
  };
  // The install directory is given as the host sees it and looked up under the root argument, so
  // the expected messages say /other/bin without the temporary prefix.
  Config().InstallInfo.InstallDir = "/other";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = dir.path() / "host";
    // The cases need conflicting trees, for example other/bin as a file and then as a directory,
    // so the root is rebuilt each time.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    for (const auto& f : c.files) dir.Write("host/" + f, kOldBinary);
    for (const auto& d : c.dirs) std::filesystem::create_directories(root / d);
    op.ran.clear();
    auto result = UpgradeK3sDistributionForCommonLinux(op, root.string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(op.ran.empty());
  }
}

// With the running k3s in D/bin under the root, the upgrade swaps it there.
TEST_F(K3sUpgradeTest, ARootedHostIsUpgradedUnderItsRoot) {
  dir.Write("host/other/bin/k3s", kOldBinary);
  Config().InstallInfo.InstallDir = "/other";
  auto upgraded = UpgradeK3sDistributionForCommonLinux(op, (dir.path() / "host").string());
  ASSERT_TRUE(upgraded) << upgraded.error().message();
  EXPECT_EQ(ReadFile(dir.path() / "host/other/bin/k3s"), kBinary);
  EXPECT_EQ(ReadFile(dir.path() / "host/other/bin/k3s.previous"), kOldBinary);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(K3sUpgradeTest, AnExecutableChangedAfterTheMoveIsNotRestarted) {
  Config().OsInfo.Distribution = "rhel";
  // The labelling command runs after the new executable has been moved into place, so overwriting
  // the file here changes it between the move and the final digest check.
  op.effects.push_back({"restorecon", [this] {
                          std::ofstream(bin + "/k3s") << "tampered";
                          return "";
                        }});
  auto result = UpgradeK3sDistributionForCommonLinux(op);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            fmt::format("{}/k3s does not match the verified download after the move (expected {}, "
                        "got {}); the previous k3s is kept as {}/k3s.previous",
                        bin, Sha256Hex(kBinary), Sha256Hex("tampered"), bin));
  // The old executable remains available as k3s.previous, and the service is not restarted onto
  // the changed file.
  EXPECT_EQ(ReadFile(bin + "/k3s.previous"), kOldBinary);
  for (const auto& line : op.Lines()) EXPECT_EQ(line.find("systemctl"), std::string::npos);
}

TEST_F(K3sUpgradeTest, RestartRunsOnlyTheServiceRestart) {
  ASSERT_TRUE(RestartK3sDistributionForCommonLinux(op));
  // Called directly, the restart is recorded without the timeout wrapper that it carries within an
  // upgrade.
  EXPECT_EQ(op.Lines(), std::vector<std::string>{"systemctl stop k3s && systemctl start k3s"});
  op.failing = {"systemctl"};
  auto result = RestartK3sDistributionForCommonLinux(op);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "error restarting Brevinode cluster, please check k3s.log for more details");
}

TEST_F(K3sUpgradeTest, VersionComesFromTheFirstPresentExecutable) {
  struct Case {
    const char* name;
    std::string installDir;
    std::vector<std::string> present;  // under the fake root
    std::string stdOut;
    std::string command;
    std::string version;  // empty: the version error
  };
  // When both executables exist, the one in /usr/local/bin is asked. The version ends before the
  // plus sign: v1.30.5+k3s1 gives v1.30.5.
  const Case cases[] = {
      {"default",
       "",
       {"/usr/local/bin/k3s"},
       "k3s version v1.30.5+k3s1 (abc)\ngo version go1.22\n",
       "/usr/local/bin/k3s --version",
       "v1.30.5"},
      {"install dir",
       "/data/brevinode",
       {"/data/brevinode/bin/k3s"},
       "k3s version v1.29.0+k3s2",
       "/data/brevinode/bin/k3s --version",
       "v1.29.0"},
      {"both present",
       "/data/brevinode",
       {"/usr/local/bin/k3s", "/data/brevinode/bin/k3s"},
       "k3s version v1.29.0+k3s2",
       "/usr/local/bin/k3s --version",
       "v1.29.0"},
      {"dir with space",
       "/data/my dir/brevinode",
       {"/data/my dir/brevinode/bin/k3s"},
       "k3s version v1.29.0",
       "'/data/my dir/brevinode/bin/k3s' --version",
       "v1.29.0"},
      {"no version line",
       "",
       {"/usr/local/bin/k3s"},
       "something else\n",
       "/usr/local/bin/k3s --version",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const auto& p : c.present) root.Write(p.substr(1), "");
    Config().InstallInfo.InstallDir = c.installDir;
    op.ran.clear();
    // Replaces the download effects of the fixture. The lambda holds a reference to the current
    // case, which is valid because the effect is replaced again in the next round.
    op.effects = {{"--version", [&c] { return c.stdOut; }}};
    auto version = GetK3sVersion(op, root.str());
    // The command names the host path without the fake root, which serves only to find out which
    // executable is present.
    ASSERT_EQ(op.Lines(), std::vector<std::string>{c.command});
    EXPECT_EQ(op.ran[0].description, "Getting latest k3s version");
    if (c.version.empty()) {
      ASSERT_FALSE(version);
      EXPECT_EQ(version.error().message(), "error getting latest Brevinode cluster version (k3s)");
    } else {
      ASSERT_TRUE(version);
      EXPECT_EQ(*version, c.version);
    }
  }
}

TEST(ChecksumFor, ReadsSha256sumListings) {
  std::string a(64, 'a'), b(64, 'B');
  // The k3s line carries an upper-case digest, the asterisk of binary mode and a carriage return,
  // yet yields 64 lower-case b. The malformed short entry after it does not win.
  std::string listing = a + "  k3s-arm64\n" + b + " *k3s\r\n" + "short  k3s\n";
  EXPECT_EQ(ChecksumFor(listing, "k3s"), std::string(64, 'b'));
  EXPECT_EQ(ChecksumFor(listing, "k3s-arm64"), a);
  // Names must match in full: k3s-airgap is not listed, and the earlier k3s-arm64 line is not
  // taken for k3s.
  EXPECT_EQ(ChecksumFor(listing, "k3s-airgap"), "");
}

TEST(ShellWord, QuotesOnlyWhatTheShellWouldInterpret) {
  struct Case {
    std::string in, out;
  };
  // An apostrophe cannot stand inside single quotes, so it's closes them, adds an escaped quote
  // and reopens them. The empty string becomes '' because it would otherwise vanish as an
  // argument.
  const Case cases[] = {
      {"/usr/local/bin", "/usr/local/bin"},
      {"https://dl.example:8443/a-b_c.d/k3s", "https://dl.example:8443/a-b_c.d/k3s"},
      {"/a b", "'/a b'"},
      {"it's", "'it'\\''s'"},
      {"$(reboot)", "'$(reboot)'"},
      {"a;b|c&d", "'a;b|c&d'"},
      {"*", "'*'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShellWord(c.in), c.out);
  }
}

}  // namespace
}  // namespace brev

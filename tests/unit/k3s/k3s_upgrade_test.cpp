#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "k3s/k3s_maintenance.h"
#include "k3s/shell_word.h"
#include "log/logger.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::ReadFile;
using testing::ScopedCwd;
using testing::TempDir;

// Records every described command; a command whose line contains a key of
// `failing` fails; `effects` run for lines containing their key (to create
// the files a download would).
class FakeExecOperator : public ExecOperator {
 public:
  std::vector<CommandDes> commands;
  std::vector<std::string> failing;
  std::vector<std::pair<std::string, std::function<void()>>> effects;
  std::string stdOut;

  Result<CommandRes> Execute(const std::string& command, OnNonZeroExit) override {
    return Executep({command, "", true});
  }
  Result<CommandRes> Executep(const CommandDes& description) override {
    commands.push_back(description);
    for (const auto& f : failing) {
      if (description.Command.find(f) != std::string::npos) {
        return Fail(fmt::format("failed to execute command: {}, see log for detailed error",
                                description.Command));
      }
    }
    for (const auto& [key, effect] : effects) {
      if (description.Command.find(key) != std::string::npos) effect();
    }
    return CommandRes{stdOut, "", 0};
  }
  void Sleep(std::chrono::milliseconds, const std::string&) override {}

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.Command);
    return out;
  }
};

const char* kBinary = "#!/bin/sh\necho k3s version v1.30.5+k3s1\n";

class K3sUpgradeTest : public ::testing::Test {
 protected:
  K3sUpgradeTest() : cwd(dir.path()) {
    Config() = Configuration{};
    Config().Kubernetes.K3sInstallURL = "https://dl.example/k3s/v1.30.5";
    std::string sum = Sha256Hex(kBinary);
    op.effects = {
        {"curl -Lo k3s", [] { std::ofstream("k3s") << kBinary; }},
        {"sha256sum-amd64.txt",
         [this] {
           std::ofstream("sha256sum-amd64.txt")
               << checksumPrefix << "  k3s-airgap-images-amd64.tar\n"
               << (listed.empty() ? "" : listed + "  k3s\n");
         }},
    };
    listed = sum;
  }
  ~K3sUpgradeTest() override { Config() = Configuration{}; }

  static std::string Sha256Hex(const std::string& content) {
    std::ofstream("probe.bin", std::ios::binary) << content;
    auto digest = Sha256OfFile("probe.bin");
    std::filesystem::remove("probe.bin");
    return *digest;
  }

  TempDir dir;
  ScopedCwd cwd;
  FakeExecOperator op;
  std::string checksumPrefix = std::string(64, 'a');
  std::string listed;
};

TEST_F(K3sUpgradeTest, DownloadsVerifiesMovesAndRestartsInThisOrder) {
  struct Case {
    const char* name;
    std::string installDir;
    std::string distribution;
    std::string move;
  };
  const Case cases[] = {
      {"default", "", "ubuntu", "mv ./k3s /usr/local/bin"},
      {"rhel", "", "rhel", "mv ./k3s /usr/local/bin && restorecon -Rv /usr/local/bin/k3s"},
      {"install dir", "/data/brevinode", "debian", "mv ./k3s /data/brevinode/bin"},
      {"install dir on rocky", "/data/brevinode", "rocky",
       "mv ./k3s /data/brevinode/bin && semanage fcontext -a -t bin_t /data/brevinode/bin/k3s && "
       "restorecon -Rv /data/brevinode/bin/k3s"},
      {"spaces and quotes", "/srv/my \"edge\" it's/brevinode", "ol",
       "mv ./k3s '/srv/my \"edge\" it'\\''s/brevinode/bin' && semanage fcontext -a -t bin_t "
       "'/srv/my \"edge\" it'\\''s/brevinode/bin/k3s' && restorecon -Rv "
       "'/srv/my \"edge\" it'\\''s/brevinode/bin/k3s'"},
      {"rhel-like but not exact", "", "RHEL", "mv ./k3s /usr/local/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    op.commands.clear();
    Config().InstallInfo.InstallDir = c.installDir;
    Config().OsInfo.Distribution = c.distribution;
    ASSERT_TRUE(UpgradeK3sDistributionForCommonLinux(op));
    EXPECT_EQ(
        op.Lines(),
        (std::vector<std::string>{
            "curl -Lo k3s https://dl.example/k3s/v1.30.5/k3s && chmod +x k3s",
            "curl -fsSLo sha256sum-amd64.txt https://dl.example/k3s/v1.30.5/sha256sum-amd64.txt",
            c.move, "systemctl stop k3s && systemctl start k3s"}));
    EXPECT_EQ(op.commands[0].Description, "Downloading latest stable k3s");
    EXPECT_EQ(op.commands[2].Description, "Upgrading k3s cluster");
    EXPECT_EQ(op.commands[3].Description, "Restarting k3s cluster");
    for (const auto& command : op.commands) EXPECT_TRUE(command.RaiseOnError);
    EXPECT_FALSE(std::filesystem::exists("sha256sum-amd64.txt"));
  }
}

TEST_F(K3sUpgradeTest, DownloadAddressIsQuotedWhenItHoldsShellCharacters) {
  Config().Kubernetes.K3sInstallURL = "https://dl.example/k3s?x=1&y=$(id)";
  ASSERT_TRUE(UpgradeK3sDistributionForCommonLinux(op));
  EXPECT_EQ(op.Lines()[0], "curl -Lo k3s 'https://dl.example/k3s?x=1&y=$(id)'/k3s && chmod +x k3s");
}

TEST_F(K3sUpgradeTest, ChecksumMismatchLeavesTheInstalledK3sAlone) {
  struct Case {
    const char* name;
    std::string listed;
    std::string message;
  };
  const Case cases[] = {
      {"different digest", std::string(64, 'b'),
       "downloaded k3s does not match its published checksum (expected " + std::string(64, 'b') +
           ", got " + Sha256Hex(kBinary) + "); the installed k3s is unchanged"},
      {"not listed", "",
       "no checksum for k3s in sha256sum-amd64.txt; the installed k3s is unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    op.commands.clear();
    listed = c.listed;
    auto result = UpgradeK3sDistributionForCommonLinux(op);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(op.commands.size(), 2u);  // no mv, no restart
    EXPECT_FALSE(std::filesystem::exists("k3s"));
  }
}

TEST_F(K3sUpgradeTest, EachFailingStepHasItsMessage) {
  struct Case {
    std::string failing;
    std::string message;
    size_t commands;
  };
  const Case cases[] = {
      {"curl -Lo k3s",
       "error downloading latest Brevinode cluster, please check k3s.log for more details", 1},
      {"sha256sum-amd64.txt",
       "error downloading the checksum of latest Brevinode cluster, please check k3s.log for more "
       "details",
       2},
      {"mv ./k3s",
       "error configuring latest Brevinode cluster, please check k3s.log for more details", 3},
      {"systemctl", "error restarting Brevinode cluster, please check k3s.log for more details", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    op.commands.clear();
    op.failing = {c.failing};
    auto result = UpgradeK3sDistributionForCommonLinux(op);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(op.commands.size(), c.commands);
  }
}

TEST_F(K3sUpgradeTest, RestartRunsOnlyTheServiceRestart) {
  ASSERT_TRUE(RestartK3sDistributionForCommonLinux(op));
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
    op.commands.clear();
    op.stdOut = c.stdOut;
    auto version = GetK3sVersion(op, root.str());
    ASSERT_EQ(op.Lines(), std::vector<std::string>{c.command});
    EXPECT_EQ(op.commands[0].Description, "Getting latest k3s version");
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
  std::string listing = a + "  k3s-arm64\n" + b + " *k3s\r\n" + "short  k3s\n";
  EXPECT_EQ(ChecksumFor(listing, "k3s"), std::string(64, 'b'));
  EXPECT_EQ(ChecksumFor(listing, "k3s-arm64"), a);
  EXPECT_EQ(ChecksumFor(listing, "k3s-airgap"), "");
}

TEST(ShellWord, QuotesOnlyWhatTheShellWouldInterpret) {
  struct Case {
    std::string in, out;
  };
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

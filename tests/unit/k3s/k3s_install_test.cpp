/*
 * Checks preparing, installing, readiness, uninstalling and version reading of k3s without
 * touching the machine. Commands go to a scripted operator that records them and plays their
 * effects on files, while host paths are looked up below a temporary root. An installation has two
 * steps: PrepareK3sArtifacts downloads and verifies, or checks a bundle, and its result is handed
 * to InstallK3sDistributionForCommonLinux, which yields the cluster. That result owns the private
 * download directory, so it has to live until the second step is done. Tests vary the global
 * configuration, the scripted effects and the failing commands.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "fakes/fake_kube_client.h"
#include "fakes/fake_progress.h"
#include "fakes/recording_logger.h"
#include "fakes/scoped_config.h"
#include "fakes/scripted_exec_operator.h"
#include "k3s/k3s_download.h"
#include "k3s/k3s_install.h"
#include "k3s/k3s_maintenance.h"
#include "k3s/k3s_service.h"
#include "kube/kube_client_factory.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::FakeKubeClient;
using testing::FakeKubeClientFactory;
using testing::ScopedConfig;
using testing::ScopedEnv;
using testing::ScriptedExecOperator;
using testing::TempDir;

// The fetched file, the placed copy and what the installer leaves all have these bytes by default,
// so their digests agree unless a test changes one of them.
constexpr const char* kK3sBinary = "#!/bin/sh\necho k3s version v1.30.5+k3s1\n";
constexpr const char* kDigest =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The server arguments for the fixture's own settings; a resolver file and a data directory are
// appended after them.
const std::string kArgs =
    "server --secrets-encryption --disable=traefik,servicelb --disable-cloud-controller "
    "--node-name=tarnwick-node --cluster-cidr=10.42.0.0/16 --service-cidr=10.43.0.0/16";

// Hashes through Sha256OfFile on a throwaway file, so the tests compare digests without spelling
// out the digest of the sample content.
std::string sha256(const std::string& content) {
  TempDir dir;
  auto digest = Sha256OfFile(dir.Write("probe", content));
  return *digest;
}

// What the curl of the download steps runs, limited in time (the test's
// limit is 5 s); `$D` stands for the private download directory.
// k3s itself may take the whole download limit.
std::string fetch(const std::string& name) {
  // For install.sh this gives "timeout -k 10 5 bash -c ...": the command is stopped after 5
  // seconds and killed 10 seconds later if it is still there. Only the name k3s gets 1800 seconds;
  // the connect and low-speed limits of curl stay at 5 for it too, so a stalled transfer still
  // ends early.
  return "timeout -k 10 " + std::string(name == "k3s" ? "1800" : "5") +
         " bash -c 'curl -fsSL --connect-timeout 5 --speed-limit 1024 --speed-time 5 -o $D/" +
         name + " https://dl.example/k3s/" + name + "'";
}

// One installation on a host rooted in a temporary directory: commands are
// recorded, not run; the downloads and the installer's effect (the
// executables appearing) are simulated; the cluster is a fake.
class K3sInstallTest : public ::testing::Test {
 protected:
  // cwd is declared after work, so the directory exists when it becomes the working directory; the
  // bundle's ./ paths and the bare names given to write() resolve there.
  K3sInstallTest() : cwd(work.path()) {
    auto& c = Config();
    c.Setting.Silent = true;
    c.Setting.TimeoutSeconds = 5;
    c.Setting.HalvexRegistryData = "mirrors:\n  \"*\": {}\nconfigs: {auth: secret}\n";
    c.Kubernetes.K3sInstallURL = "https://dl.example/k3s";
    c.Kubernetes.Version = "v1.30.5+k3s1";
    c.Kubernetes.ClusterCIDR = "10.42.0.0/16";
    c.Kubernetes.ServiceCIDR = "10.43.0.0/16";

    // Each key is a piece of a command line, and its function plays what that command would do.
    // The functions look up downloads() and placedK3s() when they run, since neither the download
    // directory nor the configured install directory is settled at this point.
    op->effects = {
        {"dl.example/k3s/install.sh", [this] { return write(downloads() + "/install.sh", "#"); }},
        {"dl.example/k3s/k3s'", [this] { return write(downloads() + "/k3s", kK3sBinary); }},
        {"dl.example/k3s/sha256sum-amd64.txt",
         [this] { return write(downloads() + "/sha256sum-amd64.txt", listedDigest + "  k3s\n"); }},
        // The copy into the bin directory, as cp would make it.
        {"&& cp ", [this] { return write(placedK3s(), placedContent); }},
        {"sh -s -", [this] { return installerRan(); }},
        {"my-installer.sh", [this] { return installerRan(); }},
        {"tar xfO", [this] { return index; }},
        {"registries.yaml", [this] { return removeRegistriesFile(); }},
    };
    // Waits are collected in slept instead of being slept, and files are looked up below root,
    // while the command lines keep the plain host paths.
    service = std::make_unique<DefaultK3sService>(
        op, [this](std::chrono::milliseconds d) { slept.push_back(d); }, root.str());
    factory->client = client;
    // False here does not hold back readiness: IsK3sReady still answers true when the deployments
    // are ready, so the second answer decides.
    client->on.WaitForClusterToBeReady = [] { return false; };
    client->on.WaitForDeploymentsToBeReady = [](auto&, auto&) { return Result<bool>(true); };
  }

  static std::string write(const std::string& path, const std::string& content) {
    // A bare name such as install.sh has an empty parent path, for which there is no directory to
    // create. The empty string returned lets a call serve directly as the output of a scripted
    // command.
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    std::ofstream(path, std::ios::binary) << content;
    return "";
  }

  // The one private download directory of the run (empty without one).
  std::string downloads() const {
    // Takes the first entry it meets, which is enough as long as one run at a time has a directory
    // below tmp.
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
      return entry.path().string();
    }
    return "";
  }
  std::string removeRegistriesFile() const {
    // Plays the mv of the registries file: the source vanishes from the download directory and no
    // target is written. It needs such a directory, because iterating over the empty path that
    // downloads() returns without one would throw.
    for (const auto& entry : std::filesystem::directory_iterator(downloads())) {
      if (entry.path().filename().string().rfind("temp-", 0) == 0) {
        std::filesystem::remove(entry.path());
      }
    }
    return "";
  }
  std::string binDir() const {
    const std::string& dir = Config().InstallInfo.InstallDir;
    // The result is relative, because joining an absolute path to root would replace root:
    // /data/brevinode becomes data/brevinode/bin/, and no install directory gives usr/local/bin/.
    return dir.empty() ? "usr/local/bin/" : dir.substr(1) + "/bin/";
  }
  std::string placedK3s() const { return (root.path() / binDir() / "k3s").string(); }

  // What the k3s installer leaves: kubectl and k3s in its bin directory.
  std::string installerRan() {
    // Switched off, the installer command succeeds but leaves nothing behind, a case the
    // installation has to detect by itself.
    if (installerInstalls) {
      root.Write(binDir() + "kubectl", "");
      root.Write(binDir() + "k3s", kK3sBinary);
    }
    return "";
  }

  // A bundle in the working directory.
  void writeBundle() {
    write("install.sh", "#");
    write("k3s", kK3sBinary);
    // Plain text is enough, since reading the index out of the archive is scripted too.
    write("tarnwick_image.tar", "tar");
  }

  Result<InstalledCluster> install() {
    auto artifacts = service->PrepareK3sArtifacts();
    // artifacts stays alive until the installation returns, and its download directory with it; on
    // a failure the first step's error is passed on.
    if (!artifacts) return Fail(artifacts.error());
    return service->InstallK3sDistributionForCommonLinux(*artifacts);
  }

  // The recorded lines with the download directory as $D and the
  // registries file's second as *.
  std::vector<std::string> Lines(const std::string& dir) const {
    std::vector<std::string> lines = op->Lines();
    for (std::string& line : lines) {
      // The check for an empty dir is essential: a bundle run has none, and searching for an empty
      // string would match at 0 forever. Otherwise /tmp/x/k3s with dir /tmp/x becomes $D/k3s, and
      // the loop goes on until no occurrence is left.
      for (auto at = line.find(dir); !dir.empty() && at != std::string::npos; at = line.find(dir)) {
        line.replace(at, dir.size(), "$D");
      }
      auto at = line.find("temp-");
      // 5 is the length of "temp-": temp-1234.yaml keeps its prefix and its ending and becomes
      // temp-*.yaml, as the part between differs from run to run.
      if (at != std::string::npos) line.replace(at + 5, line.find(".yaml") - at - 5, "*");
    }
    return lines;
  }

  std::vector<std::string> Descriptions() const {
    std::vector<std::string> out;
    // "(Execute)" marks commands run without a description, so the lists also show which of the
    // two ways a command took.
    for (const auto& r : op->ran) out.push_back(r.described ? r.description : "(Execute)");
    return out;
  }

  ScopedConfig config;
  TempDir work;
  testing::ScopedCwd cwd;
  TempDir root;
  TempDir tmp;
  // Declared after tmp, whose path it needs; pointing TMPDIR there is what lets downloads() find
  // the directory the service creates.
  ScopedEnv tmpEnv{"TMPDIR", tmp.str()};
  testing::ScopedRecordingLogger log;
  ScopedService<SpinnerService, testing::FakeSpinner> spinner{
      std::make_unique<testing::FakeSpinner>()};
  ScopedService<KubeClientFactory, FakeKubeClientFactory> factory{
      std::make_unique<FakeKubeClientFactory>()};
  std::shared_ptr<FakeKubeClient> client = std::make_shared<FakeKubeClient>();
  std::shared_ptr<ScriptedExecOperator> op = std::make_shared<ScriptedExecOperator>();
  std::unique_ptr<DefaultK3sService> service;
  std::vector<std::chrono::milliseconds> slept;
  // Only the digest; the scripted checksum file appends two spaces and the name k3s.
  std::string listedDigest = sha256(kK3sBinary);
  std::string placedContent = kK3sBinary;
  // Two manifests, so the tests see that the first one's digest goes into the image reference.
  std::string index = std::string(R"({"schemaVersion":2,"manifests":[{"digest":")") + kDigest +
                      R"("},{"digest":"sha256:other"}]})";
  bool installerInstalls = true;
};

TEST_F(K3sInstallTest, EveryModeRunsItsCommandLinesInOrder) {
  const std::string online = "cat $D/install.sh | K3S_KUBECONFIG_MODE=600 ";
  // Starts with two spaces, as the command line has them between the arguments and the variables
  // that follow.
  const std::string skip =
      "  INSTALL_K3S_SKIP_DOWNLOAD=true INSTALL_K3S_SKIP_SELINUX_RPM=true sh -s -";
  const std::string bundle = "cat ./install.sh | K3S_KUBECONFIG_MODE=600 ";
  const std::string import =
      "/usr/local/bin/k3s ctr images import ./tarnwick_image.tar --base-name "
      "docker.io/halvex-brevinode/tarnwick --digests";
  const std::string tar = "tar xfO ./tarnwick_image.tar index.json";
  // The override case fetches only the last two, because the operator's own command replaces
  // install.sh.
  const std::vector<std::string> registryFetches = {fetch("install.sh"), fetch("k3s"),
                                                    fetch("sha256sum-amd64.txt")};
  struct Case {
    const char* name;
    bool registry = false, bundle = false, docker = false;
    std::string installDir, resolvConf, distribution, clusterCidr, override;
    std::vector<std::string> lines;
    std::vector<std::string> descriptions;
  };
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> threeFetches = {"(Execute)", "(Execute)", "(Execute)"};
  // The distribution is compared as spelled. On rhel with an install directory the placed k3s gets
  // a semanage rule and a restorecon, on rocky without one only the restorecon, and RHEL in
  // capitals gets neither. In registry mode with an install directory, /etc/rancher becomes a link
  // into it and the registries file is moved without the mkdir. The override replaces the
  // installer line, but the registry files are still placed first and --docker is still appended.
  const Case cases[] = {
      {"online",
       false,
       false,
       false,
       "",
       "",
       "ubuntu",
       "",
       "",
       {fetch("install.sh"),
        online + "INSTALL_K3S_EXEC=\"" + kArgs + "\"  INSTALL_K3S_VERSION=v1.30.5+k3s1 sh -s -"},
       {"(Execute)", "Installing Brevinode"}},
      {"online with resolver file, docker, install dir",
       false,
       false,
       true,
       "/data/brevinode",
       "/etc/k3s-resolv.conf",
       "debian",
       "",
       "",
       {fetch("install.sh"),
        online + "INSTALL_K3S_BIN_DIR=/data/brevinode/bin INSTALL_K3S_EXEC=\"" + kArgs +
            " --resolv-conf=/etc/k3s-resolv.conf --data-dir=/data/brevinode/data\"  "
            "INSTALL_K3S_VERSION=v1.30.5+k3s1 sh -s - --docker"},
       {"(Execute)", "Installing Brevinode"}},
      {"registry", true, false, false, "", "", "ubuntu", "", "",
       plus(
           registryFetches,
           {"chmod +x $D/k3s && cp $D/k3s /usr/local/bin/.k3s.new && mv -f /usr/local/bin/.k3s.new "
            "/usr/local/bin/k3s",
            "mkdir -p /etc/rancher/k3s; mv $D/temp-*.yaml /etc/rancher/k3s/registries.yaml",
            online + "INSTALL_K3S_EXEC=\"" + kArgs + "\"" + skip}),
       plus(threeFetches, {"Configuring Registry for a cluster", "Setting up private registry file",
                           "Installing Brevinode"})},
      {"registry with install dir on rhel", true, false, false, "/data/brevinode", "", "rhel", "",
       "",
       plus(registryFetches,
            {"chmod +x $D/k3s && cp $D/k3s /data/brevinode/bin/.k3s.new && mv -f "
             "/data/brevinode/bin/.k3s.new /data/brevinode/bin/k3s",
             "semanage fcontext -a -t bin_t /data/brevinode/bin/k3s && restorecon -Rv "
             "/data/brevinode/bin/k3s",
             "ln -s /data/brevinode/rancher /etc/rancher",
             "mv $D/temp-*.yaml /etc/rancher/k3s/registries.yaml",
             online + "INSTALL_K3S_BIN_DIR=/data/brevinode/bin INSTALL_K3S_EXEC=\"" + kArgs +
                 " --data-dir=/data/brevinode/data\"" + skip}),
       plus(threeFetches, {"Configuring Registry for a cluster", "Restore k3s binary for a cluster",
                           "Creating soft link to /etc/rancher", "Setting up private registry file",
                           "Installing Brevinode"})},
      {"bundle on rocky",
       false,
       true,
       false,
       "",
       "",
       "rocky",
       "",
       "",
       {tar,
        "chmod +x ./k3s && cp ./k3s /usr/local/bin/.k3s.new && mv -f /usr/local/bin/.k3s.new "
        "/usr/local/bin/k3s",
        "restorecon -Rv /usr/local/bin/k3s", bundle + "INSTALL_K3S_EXEC=\"" + kArgs + "\"" + skip,
        import},
       {"(Execute)", "Configuring Registry for a cluster", "Restore k3s binary for a cluster",
        "Installing Brevinode", "Importing Brevinode image to k3s"}},
      {"bundle with install dir, RHEL spelled differently",
       true,
       true,
       false,
       "/data/brevinode",
       "",
       "RHEL",
       "",
       "",
       {tar,
        "chmod +x ./k3s && cp ./k3s /data/brevinode/bin/.k3s.new && mv -f "
        "/data/brevinode/bin/.k3s.new /data/brevinode/bin/k3s",
        bundle + "INSTALL_K3S_BIN_DIR=/data/brevinode/bin INSTALL_K3S_EXEC=\"" + kArgs +
            " --data-dir=/data/brevinode/data\"" + skip,
        "/data/brevinode/bin/k3s ctr images import ./tarnwick_image.tar --base-name "
        "docker.io/halvex-brevinode/tarnwick --digests"},
       {"(Execute)", "Configuring Registry for a cluster", "Installing Brevinode",
        "Importing Brevinode image to k3s"}},
      {"values with spaces, quotes and expansions stay data",
       false,
       false,
       false,
       "/srv/my \"edge\" $HOME`id`\\it's/brevinode",
       "/etc/my resolv",
       "",
       "10.42.0.0/16;reboot",
       "",
       {fetch("install.sh"),
        "cat $D/install.sh | "
        "K3S_KUBECONFIG_MODE=600 INSTALL_K3S_BIN_DIR='/srv/my \"edge\" $HOME`id`\\it'\\''s/"
        "brevinode/bin' INSTALL_K3S_EXEC=\"server --secrets-encryption "
        "--disable=traefik,servicelb --disable-cloud-controller --node-name=tarnwick-node "
        "--cluster-cidr=10.42.0.0/16;reboot --service-cidr=10.43.0.0/16 --resolv-conf=/etc/my "
        "resolv --data-dir=/srv/my \\\"edge\\\" \\$HOME\\`id\\`\\\\it's/brevinode/data\"  "
        "INSTALL_K3S_VERSION=v1.30.5+k3s1 sh -s -"},
       {"(Execute)", "Installing Brevinode"}},
      {"override runs verbatim after the registry preparation",
       true,
       false,
       true,
       "",
       "",
       "",
       "",
       "sh /opt/my-installer.sh --flag \"a b\"",
       {fetch("k3s"), fetch("sha256sum-amd64.txt"),
        "chmod +x $D/k3s && cp $D/k3s /usr/local/bin/.k3s.new && mv -f /usr/local/bin/.k3s.new "
        "/usr/local/bin/k3s",
        "mkdir -p /etc/rancher/k3s; mv $D/temp-*.yaml /etc/rancher/k3s/registries.yaml",
        "sh /opt/my-installer.sh --flag \"a b\" --docker"},
       {"(Execute)", "(Execute)", "Configuring Registry for a cluster",
        "Setting up private registry file", "Installing Brevinode"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    op->ran.clear();
    slept.clear();
    // What an earlier case placed would otherwise still be there and could pass for this case's
    // result; these are the first path parts of the bin directories used.
    std::filesystem::remove_all(root.path() / "usr");
    std::filesystem::remove_all(root.path() / "data");
    std::filesystem::remove_all(root.path() / "srv");
    for (const auto& entry : std::filesystem::directory_iterator(work.path())) {
      std::filesystem::remove_all(entry.path());  // an earlier case's bundle
    }
    auto& config = Config();
    // A bundle run is set up with the registry off, so the row with both flags set counts as a
    // bundle.
    config.Setting.HalvexRegistry = c.registry && !c.bundle;
    config.Brev.UseBundle = c.bundle;
    config.Brev.Docker = c.docker;
    config.InstallInfo.InstallDir = c.installDir;
    config.Kubernetes.ResolvConf = c.resolvConf;
    // The configuration outlives a case, so the value is set again even when the row leaves it
    // empty.
    config.Kubernetes.ClusterCIDR = c.clusterCidr.empty() ? "10.42.0.0/16" : c.clusterCidr;
    config.OsInfo.Distribution = c.distribution;
    // Lives for one iteration, so the command of one row does not reach the next; a row without
    // one passes no value instead of an empty string.
    ScopedEnv override("BREVINODE_K3S_INSTALL_CMD",
                       c.override.empty() ? std::nullopt : std::optional(c.override));
    if (c.bundle) writeBundle();

    // Kept outside the block: the artifacts end with it and take the download directory along, but
    // the path is still needed to rewrite the recorded lines.
    std::string dir;
    {
      auto artifacts = service->PrepareK3sArtifacts();
      ASSERT_TRUE(artifacts) << artifacts.error().message();
      dir = artifacts->downloads.path();
      EXPECT_EQ(dir.empty(), c.bundle) << "a bundle downloads nothing";
      if (!dir.empty()) {
        EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
      }
      auto cluster = service->InstallK3sDistributionForCommonLinux(*artifacts);
      ASSERT_TRUE(cluster) << cluster.error().message();
      EXPECT_EQ(cluster->kubeconfigPath, "/etc/rancher/k3s/k3s.yaml");
      EXPECT_EQ(cluster->imageRef,
                c.bundle ? std::string("docker.io/halvex-brevinode/tarnwick@") + kDigest : "");
    }
    EXPECT_EQ(Lines(dir), c.lines);
    EXPECT_EQ(Descriptions(), c.descriptions);
    // Every failure stops the installation; the time-limited downloads are
    // judged by their limiter, which sees every exit status.
    for (const auto& r : op->ran) {
      EXPECT_TRUE(r.raiseOnError || r.command.rfind("timeout ", 0) == 0) << r.command;
    }
    // One wait in the whole installation, the settling time before readiness is asked for.
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{std::chrono::seconds(15)});
    // The downloads went with the artifacts; the working directory holds
    // only what the operator put there.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    if (!c.bundle) EXPECT_TRUE(std::filesystem::is_empty(work.path()));
  }
  EXPECT_EQ(factory->clientPaths.front(), "/etc/rancher/k3s/k3s.yaml");
}

// An operator's own files of the names the downloads once had stay as
// they are.
TEST_F(K3sInstallTest, TheOperatorsFilesInTheWorkingDirectoryAreLeftAlone) {
  // Registry mode, because it is the one that fetches all three files, k3s included.
  Config().Setting.HalvexRegistry = true;
  write("k3s-install.sh", "mine");
  write("sha256sum-amd64.txt", "mine too");
  write("k3s", "my k3s");
  ASSERT_TRUE(install());
  EXPECT_EQ(testing::ReadFile(work.path() / "k3s-install.sh"), "mine");
  EXPECT_EQ(testing::ReadFile(work.path() / "sha256sum-amd64.txt"), "mine too");
  EXPECT_EQ(testing::ReadFile(work.path() / "k3s"), "my k3s");
}

TEST_F(K3sInstallTest, RegistryK3sThatDoesNotMatchItsChecksumIsNeverPlaced) {
  struct Case {
    const char* name;
    std::string listed;
    std::string message;
  };
  const Case cases[] = {
      {"other digest", std::string(64, 'b'),
       "downloaded k3s does not match its published checksum (expected " + std::string(64, 'b') +
           ", got " + sha256(kK3sBinary) + "); nothing was installed"},
      {"not listed", "", "no checksum for k3s in sha256sum-amd64.txt; nothing was installed"},
  };
  Config().Setting.HalvexRegistry = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    op->ran.clear();
    // The scripted file appends two spaces and k3s, so the empty row reads as a line of 64 c's for
    // k3s-airgap.tar followed by "#  k3s". Neither may count as the checksum of k3s: the first has
    // a longer name, the second no digest.
    listedDigest = c.listed.empty() ? std::string(64, 'c') + "  k3s-airgap.tar\n#" : c.listed;
    auto result = service->PrepareK3sArtifacts();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(op->ran.size(), 3u);  // installer, k3s and checksums; nothing placed or run
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

// What is placed is hashed again: a copy that differs from what was
// verified is not run.
TEST_F(K3sInstallTest, APlacedK3sThatDiffersFromTheVerifiedOneIsNotRun) {
  Config().Setting.HalvexRegistry = true;
  // The download still matches its checksum; only the copy made by cp differs, so the failure has
  // to come from the check after placing.
  placedContent = "something else";
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(),
              ::testing::StartsWith("/usr/local/bin/k3s does not match the verified k3s"));
  EXPECT_THAT(op->Lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr("sh -s -"))));
}

TEST_F(K3sInstallTest, ABundleIsCheckedBeforeAnythingIsDone) {
  Config().Brev.UseBundle = true;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"installer missing", [] { std::filesystem::remove("install.sh"); },
       "bundle file ./install.sh is missing: No such file or directory; nothing was installed"},
      {"k3s a directory",
       [] {
         std::filesystem::remove("k3s");
         std::filesystem::create_directory("k3s");
       },
       "bundle file ./k3s is not a regular file; nothing was installed"},
      {"image archive missing", [] { std::filesystem::remove("tarnwick_image.tar"); },
       "bundle file ./tarnwick_image.tar is missing: No such file or directory; nothing was "
       "installed"},
      {"index without manifests", [this] { index = R"({"manifests":[]})"; },
       "index.json of ./tarnwick_image.tar lists no image manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier row leaves k3s as a directory, which writeBundle could not open for writing.
    std::filesystem::remove_all(work.path() / "k3s");
    writeBundle();
    op->ran.clear();
    c.arrange();
    auto result = service->PrepareK3sArtifacts();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    // Reading the index out of the archive is the one command allowed before a refusal; it changes
    // nothing on the host.
    for (const auto& r : op->ran) EXPECT_THAT(r.command, ::testing::StartsWith("tar xfO"));
  }
}

TEST_F(K3sInstallTest, RegistriesFileIsPrivateExclusiveAndGoneOnFailure) {
  Config().Setting.HalvexRegistry = true;
  mode_t mode = 0;
  std::string content;
  // Put ahead of the fixture's own entry for the same command. It looks at the file at the moment
  // the mv would run, the last point at which the file can be seen in the download directory.
  op->effects.insert(op->effects.begin(),
                     {"registries.yaml", [&] {
                        for (const auto& entry : std::filesystem::directory_iterator(downloads())) {
                          if (entry.path().filename().string().rfind("temp-", 0) != 0) continue;
                          struct stat info {};
                          // lstat gives the mode of the entry itself, even if it were a link.
                          lstat(entry.path().c_str(), &info);
                          mode = info.st_mode & 07777;
                          content = testing::ReadFile(entry.path());
                        }
                        return "";
                      }});
  ASSERT_TRUE(install());
  EXPECT_EQ(mode, 0600u);
  EXPECT_EQ(content, Config().Setting.HalvexRegistryData);

  // Second run, with the move failing: the file with the registry credentials has to go with the
  // download directory all the same.
  op->failing = {"registries.yaml"};
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), ::testing::StartsWith("failed to execute command: mkdir"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

TEST_F(K3sInstallTest, EachFailingStepEndsTheInstallationWithItsMessage) {
  struct Case {
    const char* name;
    std::string failing;
    bool installs = true;
    Result<bool> ready = true;
    std::string message;
    std::string logged;  // at error level, or at debug level for the first
  };
  const std::string installError =
      "error installing Brevinode cluster, please check install.log for more details";
  const Case cases[] = {
      {"installer", "sh -s -", true, true, installError,
       "error installing Brevinode cluster (k3s): error: failed to execute command: "},
      {"nothing installed", "", false, true, "failed to install Brevinode cluster properly",
       "failed to install Brevinode cluster properly"},
      {"never ready", "", true, false, "timed out on waiting for deployments to be ready",
       "failed to check whether Brevinode cluster is ready, error: timed out on waiting for "
       "deployments to be ready"},
      {"readiness error", "", true, Fail("connection refused"),
       "timed out on waiting for deployments to be ready - err:connection refused",
       "failed to check whether Brevinode cluster is ready, error: timed out on waiting for "
       "deployments to be ready - err:connection refused"},
      {"image import", "ctr images import", true, true,
       "error importing Brevinode image, please check install.log for more details",
       "failed to import tarnwick image, error: error importing Brevinode image, please check "
       "install.log for more details "},
  };
  // Bundle mode, because it is the one that ends with an image import, the last row's failing
  // step.
  Config().Brev.UseBundle = true;
  writeBundle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, k3s and kubectl from the row before would make the "nothing installed" row
    // look installed.
    std::filesystem::remove_all(root.path() / "usr");
    log->entries.clear();
    op->failing = c.failing.empty() ? std::vector<std::string>{} : std::vector{c.failing};
    installerInstalls = c.installs;
    client->on.WaitForDeploymentsToBeReady = [&c](auto&, auto&) { return Result<bool>(c.ready); };
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    auto messages = log->Messages(c.failing == "sh -s -" ? LogLevel::Debug : LogLevel::Error);
    EXPECT_THAT(messages, ::testing::Contains(::testing::StartsWith(c.logged)));
  }
  // The index is read before anything is done; its failures are logged as
  // they always were.
  struct IndexCase {
    const char* name;
    std::string failing, index, message;
  } indexCases[] = {
      {"index extraction", "tar xfO", "",
       "failed to execute command: tar xfO ./tarnwick_image.tar index.json, see log for "
       "detailed error"},
      {"index not JSON", "", "not json", "index.json of ./tarnwick_image.tar is not valid JSON"},
  };
  for (const IndexCase& c : indexCases) {
    SCOPED_TRACE(c.name);
    log->entries.clear();
    op->failing = c.failing.empty() ? std::vector<std::string>{} : std::vector{c.failing};
    // The new index stays in place for whatever runs after it, so the extraction failure, which
    // needs no index, comes first.
    if (!c.index.empty()) index = c.index;
    auto result = service->PrepareK3sArtifacts();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(log->Has(LogLevel::Error,
                         "failed to extract tarnwick image digest, error: " + c.message + " "));
  }
}

TEST_F(K3sInstallTest, ReadinessWaitsOutTheSettleThenAsksTheCluster) {
  auto ready = service->IsK3sReady();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
  EXPECT_EQ(client->Calls(), (std::vector<std::string>{"WaitForClusterToBeReady",
                                                       "WaitForDeploymentsToBeReady kube-system"}));
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{std::chrono::seconds(15)});
  EXPECT_TRUE(
      log->Has(LogLevel::Info, "Waiting for Deployments in kube-system namespace to be ready"));
  EXPECT_TRUE(log->Has(LogLevel::Debug,
                       "Waiting 15s for Deployments in kube-system namespace to be available"));
  EXPECT_FALSE(spinner->running);
}

TEST_F(K3sInstallTest, ReadinessPastTheDeadlineAbandonsTheWaiter) {
  // One second, so that the deadline passes quickly; the settling wait does not add to it, since
  // it is only recorded.
  Config().Setting.TimeoutSeconds = 1;
  // Both flags are shared with a waiter that runs on after IsK3sReady has returned and holds them
  // by reference, so they are atomic, and the test waits for waiterEnded near its end.
  std::atomic<bool> waiterEnded{false};
  std::atomic<bool> released{false};
  client->on.WaitForDeploymentsToBeReady = [&](const Context& ctx,
                                               const std::string&) -> Result<bool> {
    // A cluster that never answers; only the context's end stops it.
    while (!ctx.Done()) ctx.SleepFor(std::chrono::milliseconds(20));
    // Held until the test has seen the answer, so the check below does not
    // race the clock; bounded, so a readiness check that wrongly joins its
    // waiter fails instead of hanging.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!released && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    waiterEnded = true;
    return true;  // too late: must not count
  };
  client->on.WhyNotReady = [](const std::string&, const std::string&) {
    return std::vector<std::string>{"deployment kube-system/coredns: 0 of 1 replicas ready"};
  };
  auto ready = service->IsK3sReady();
  EXPECT_FALSE(waiterEnded);  // returned without waiting for the abandoned task
  // Lets the waiter go before the assertions below can leave the test.
  released = true;
  ASSERT_FALSE(ready);
  // The time-out says why: what is not ready in kube-system.
  EXPECT_EQ(ready.error().message(),
            "timed out on waiting for deployments to be ready\n"
            "  deployment kube-system/coredns: 0 of 1 replicas ready");
  EXPECT_TRUE(log->Has(LogLevel::Info, "deployment kube-system/coredns: 0 of 1 replicas ready"));
  EXPECT_EQ(client->Count("WhyNotReady kube-system/"), 1);
  EXPECT_FALSE(spinner->running);
  while (!waiterEnded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Asked once: the time-out is not followed by another try.
  EXPECT_EQ(client->Count("WaitForDeploymentsToBeReady kube-system"), 1);
}

TEST_F(K3sInstallTest, ReadinessWithoutAClientSaysWhy) {
  // Without a client the factory reports the error expected below, before any settling wait has
  // begun.
  factory->client = nullptr;
  auto ready = service->IsK3sReady();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(), "invalid configuration: no configuration has been provided");
  EXPECT_TRUE(log->Has(LogLevel::Debug,
                       "failed to init kubeclient, error: invalid configuration: no configuration "
                       "has been provided"));
  EXPECT_TRUE(slept.empty());
}

TEST_F(K3sInstallTest, UninstallUsesTheUninstallerThatIsThere) {
  struct Case {
    const char* name;
    std::string installDir, distribution;
    std::vector<std::string> present;
    std::vector<std::string> lines;
  };
  // The uninstaller in /usr/local/bin is taken if it is there, even with an install directory set;
  // otherwise the one in the install directory is used, quoted when the path has a space. With no
  // install directory the default path is run even when no file is there. The semanage clean-up
  // needs both an install directory and a distribution such as ol: the debian row lacks the
  // second, the rhel row the first.
  const Case cases[] = {
      {"default",
       "",
       "ubuntu",
       {"usr/local/bin/k3s-uninstall.sh"},
       {"/usr/local/bin/k3s-uninstall.sh"}},
      {"default on rhel without dir", "", "rhel", {}, {"/usr/local/bin/k3s-uninstall.sh"}},
      {"install dir",
       "/data/my dir/brevinode",
       "debian",
       {},
       {"'/data/my dir/brevinode/bin/k3s-uninstall.sh'"}},
      {"install dir on ol, uninstaller in /usr/local/bin",
       "/data/brevinode",
       "ol",
       {"usr/local/bin/k3s-uninstall.sh"},
       {"/usr/local/bin/k3s-uninstall.sh",
        "semanage fcontext -d -t bin_t /data/brevinode/bin/k3s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root.path() / "usr");
    for (const auto& p : c.present) root.Write(p, "");
    Config().InstallInfo.InstallDir = c.installDir;
    Config().OsInfo.Distribution = c.distribution;
    op->ran.clear();
    ASSERT_TRUE(service->UninstallK3sDistributionForCommonLinux());
    EXPECT_EQ(op->Lines(), c.lines);
    EXPECT_EQ(op->ran[0].description, "Uninstalling Brevinode");
    if (c.lines.size() > 1) EXPECT_EQ(op->ran[1].description, "Cleaning k3s file context");
  }
  // The last row's ol and install directory are still configured, so the context clean-up would
  // run after a success; one recorded command shows that it is skipped.
  op->failing = {"k3s-uninstall.sh"};
  op->ran.clear();
  auto failed = service->UninstallK3sDistributionForCommonLinux();
  ASSERT_FALSE(failed);
  EXPECT_EQ(op->ran.size(), 1u);  // no SELinux clean-up after a failed removal
}

// k3s can print its version and still exit non-zero: the version read from
// its output travels with the failure, which is not hidden; output without
// a version line is an error of its own.
TEST_F(K3sInstallTest, VersionIsReadEvenFromAFailedCommand) {
  // An empty file is enough, as the output of the command is scripted below.
  root.Write("usr/local/bin/k3s", "");
  op->effects = {{"--version", [] { return std::string("k3s version v1.30.5+k3s1 (abc)\n"); }}};
  op->failing = {"--version"};
  auto version = service->GetVersion();
  ASSERT_FALSE(version) << "a k3s that failed is not reported as fine";
  EXPECT_THAT(version.error().message(),
              ::testing::StartsWith("k3s reported version v1.30.5 but failed: failed to execute "
                                    "command:"));
  ASSERT_NE(version.error().Detail<std::string>(), nullptr);
  // The k3s build suffix is cut: v1.30.5+k3s1 is reported as v1.30.5.
  EXPECT_EQ(*version.error().Detail<std::string>(), "v1.30.5");

  op->failing.clear();
  version = service->GetVersion();
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, "v1.30.5");

  // The command succeeds this time, so the error comes from the text alone.
  op->effects = {{"--version", [] { return std::string("segmentation fault\n"); }}};
  auto missing = service->GetVersion();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "error getting latest Brevinode cluster version (k3s)");
}

}  // namespace
}  // namespace brev

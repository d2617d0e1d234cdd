/*
 * Checks how setting up the environment for install, uninstall and recover turns into directories,
 * an install record, a log file and external commands. The commands go to a fake runner that
 * records their text and answers from its outcomes map, keyed by the full command line, so the
 * tests compare exact strings and their order. Configuration and the current logger are shared by
 * the whole process: a test fills Config() first, calls the code, then reads back the calls, the
 * files under home and the error text. Tests that loop over cases call SetUp() again to start from
 * the same settings, and drop the logger at the end of a case.
 */
#include "lifecycle/platform_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/install_record.h"
#include "lifecycle_fakes.h"

namespace brev {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ReadFile;
using testing::lifecycle::LifecycleTest;

// The real set-up over the fake command runner, with the logger writing
// into the temporary directory.
class PlatformEnvTest : public LifecycleTest {
 protected:
  // Tests with a case table call this again by hand, after the framework's own call, because a run
  // may change the log paths; it has to put back every setting it lists rather than count on a
  // fresh configuration.
  void SetUp() override {
    LifecycleTest::SetUp();
    Configuration& c = Config();
    c.Setting.Silent = true;
    c.Log.Level = "DEBUG";
    c.Log.Name = "install.log";
    c.Log.Directory = (home.path() / "logs").string();
    c.Log.Path = (home.path() / "logs" / "install.log").string();
    c.InstallInfo.LogDir = c.Log.Directory;
    c.InstallInfo.Version = 2;
  }
  void TearDown() override {
    // The logger set up by a test writes below that test's home, so it is dropped before the base
    // class tears down.
    SetLogger(nullptr);
    LifecycleTest::TearDown();
  }
};

TEST_F(PlatformEnvTest, InstallCreatesTheRecordAndDirectoriesThenLogs) {
  const std::string dir = home.str() + "/data/brevinode";
  // The doubled slash is deliberate: the expected commands and the record hold the path with a
  // single one, so the directory has to be normalised before it is used.
  Config().InstallInfo.InstallDir = home.str() + "/data//brevinode";
  ASSERT_TRUE(setUpPlatformEnv("ubuntu", 22.04, "install"));
  // The order counts: parents come before their subdirectories, and the chmod calls come last. No
  // mkdir for logs is among the commands although the log is read from there below, so that
  // directory does not come from the runner.
  EXPECT_THAT(runner->Calls(),
              ElementsAre("mkdir -p " + HostPaths().scannerDirectory, "mkdir -p " + dir,
                          "mkdir -p " + dir + "/bin", "mkdir -p " + dir + "/data",
                          "mkdir -p " + dir + "/rancher/k3s", "chmod -R a+w " + dir + "/logs",
                          "chmod +t " + dir + "/logs"));
  EXPECT_NE(ReadFile(home.path() / ".brevinode").find(dir), std::string::npos);
  // The record moved the log file into the installation's log directory.
  CurrentLogger().Info("installing");
  EXPECT_NE(ReadFile(dir + "/logs/install.log").find("msg=installing"), std::string::npos);
}

// No installation directory is set here, so nothing moves the log: it stays at the path from
// SetUp(), and neither a command nor a record results.
TEST_F(PlatformEnvTest, UninstallOnlyLoadsTheRecord) {
  ASSERT_TRUE(setUpPlatformEnv("rhel", 8.9, "uninstall"));
  EXPECT_THAT(runner->Calls(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".brevinode"));
  CurrentLogger().Info("uninstalling");
  EXPECT_NE(ReadFile(home.path() / "logs" / "install.log").find("msg=uninstalling"),
            std::string::npos);
}

// The uninstallation removes the installation directory with the log
// directory inside it; its own log is written where it survives.
TEST_F(PlatformEnvTest, UninstallKeepsItsLogOutsideTheDirectoryItRemoves) {
  struct Case {
    const char* name;
    std::string installDir;  // in the record; empty: k3s's default places
    bool moved;
  } cases[] = {
      {"installation directory", home.str() + "/data/brevinode", true},
      {"default places", "", false},
  };
  // With the record naming home/data/brevinode, the log is expected in home/cwd/logs, below
  // SetupDirectory; with an empty directory it stays in home/logs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Configuration& config = Config();
    config.Log.Name = "uninstall.log";
    config.Setting.SetupDirectory = home.str() + "/cwd";
    std::filesystem::create_directories(config.Setting.SetupDirectory);
    config.InstallInfo.InstallDir = c.installDir;
    // The uninstallation takes the directory from the record, so one has to be on disk before the
    // call.
    ASSERT_TRUE(saveInstallFile());
    // Set after the save, so that the uninstallation starts from these paths whatever saving the
    // record did to them.
    config.Log.Directory = (home.path() / "logs").string();
    config.Log.Path = config.Log.Directory + "/uninstall.log";

    ASSERT_TRUE(setUpPlatformEnv("ubuntu", 22.04, "uninstall"));
    CurrentLogger().Info("uninstalling");
    std::string expected =
        c.moved ? home.str() + "/cwd/logs/uninstall.log" : home.str() + "/logs/uninstall.log";
    // The configuration must follow the move too, not just the logger, since Log.Path is where
    // other code would look for the file.
    EXPECT_EQ(config.Log.Path, expected);
    std::string log = ReadFile(expected);
    EXPECT_NE(log.find("msg=uninstalling"), std::string::npos) << log;
    // It says where the log went, and why.
    bool said =
        log.find("The log of this uninstallation is " + expected + ": the installation directory " +
                 c.installDir + " is removed with the Brevinode") != std::string::npos;
    // Checked in both directions: the notice must appear when the log moved and must be absent
    // when it did not.
    EXPECT_EQ(said, c.moved) << log;
    SetLogger(nullptr);
  }
}

TEST_F(PlatformEnvTest, DirectoryFailuresNameTheDirectory) {
  // An outcome replaces the result of exactly this command line; commands without an entry
  // succeed. The scanner directory is the first one made, so this failure ends the set-up there.
  runner->outcomes["mkdir -p " + HostPaths().scannerDirectory] =
      tl::unexpected(Error("exit status 1"));
  auto failed = setUpPlatformEnv("ubuntu", 22.04, "install");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "error creating install directory " + HostPaths().scannerDirectory + ": exit status 1");

  // Without the clear, the scanner directory would fail again and the chmod would not be reached.
  runner->outcomes.clear();
  // The braces look like a format placeholder. They must come out unchanged in both the command
  // and the message, which fails if a path is ever used as part of a format string.
  Config().InstallInfo.InstallDir = "/data/{x}";
  Config().InstallInfo.LogDir = "/data/{x}/logs";
  runner->outcomes["chmod -R a+w /data/{x}/logs"] = tl::unexpected(Error("exit status 1"));
  failed = createRequiredDirectories();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "error modifying permissions on log directory /data/{x}/logs: exit status 1");
}

// Goes through the three states in turn: absent gives success without a command, empty gives one
// rm, and with contents the call is refused.
TEST_F(PlatformEnvTest, RancherDirectoryIsRemovedOnlyWhenEmpty) {
  const std::string rancher = HostPaths().rancherDirectory;
  ASSERT_TRUE(cleanupDir());  // absent: nothing to do
  EXPECT_THAT(runner->Calls(), IsEmpty());

  std::filesystem::create_directories(rancher);
  ASSERT_TRUE(cleanupDir());
  EXPECT_THAT(runner->Calls(), ElementsAre("rm -rf " + rancher));

  home.Write("etc-rancher/k3s/k3s.yaml", "apiVersion: v1\n");
  auto refused = cleanupDir();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "please check and remove directory " + rancher +
                                           ", which exists and has some contents");
  // The one call is the rm from the empty case above; the refusal happens before any command is
  // run.
  EXPECT_EQ(runner->Calls().size(), 1u);
}

TEST_F(PlatformEnvTest, SELinuxPackageOnTheRHELFamilyOnly) {
  const std::string yum = "yum install -y " BREVCTL_DOWNLOAD_URL "/k3s-selinux-el8.noarch.rpm";
  struct Case {
    const char* name;
    std::string distribution;
    bool packagePresent;
    bool yumFails;
    // The commands expected besides mkdir, in order. The query comes first, and yum follows only
    // when the query fails.
    std::vector<std::string> programs;
    std::string error;
  } cases[] = {
      {"ubuntu", "ubuntu", false, false, {}, ""},
      {"rocky, package present", "rocky", true, false, {"rpm -q k3s-selinux"}, ""},
      {"rhel, package installed", "rhel", false, false, {"rpm -q k3s-selinux", yum}, ""},
      {"ol, yum fails",
       "ol",
       false,
       true,
       {"rpm -q k3s-selinux", yum},
       "failed to install k3s-selinux (No package k3s-selinux available.). exit status 1"},
      {"RHEL in capitals is not the family", "RHEL", false, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    runner->outcomes.clear();
    if (!c.packagePresent)
      runner->outcomes["rpm -q k3s-selinux"] = tl::unexpected(Error("exit status 1"));
    if (c.yumFails) {
      // The message quotes the first output text with its line feed trimmed, then the error
      // itself; the second text, "Error: Nothing to do", does not show up in it.
      runner->outcomes[yum] =
          tl::unexpected(Error("exit status 1")
                             .WithDetail(CommandRes{"No package k3s-selinux available.\n",
                                                    "Error: Nothing to do\n", 1}));
    }
    // Calls are counted from here, so that commands recorded by earlier cases cannot be taken for
    // this one's.
    auto before = runner->Calls().size();
    auto done = setUpPlatformEnv(c.distribution, 8.9, "recover");
    auto calls = runner->Calls();
    std::vector<std::string> programs;
    for (auto i = before; i < calls.size(); ++i) {
      // rfind with position 0 is a prefix test: it leaves out the directory commands, which other
      // tests cover.
      if (calls[i].rfind("mkdir", 0) != 0) programs.push_back(calls[i]);
    }
    EXPECT_EQ(programs, c.programs);
    EXPECT_EQ(done ? "" : done.error().message(), c.error);
    // Holds for the yum failure as well: the error path has to stop the spinner too.
    EXPECT_FALSE(spinner->running);
    SetLogger(nullptr);
  }
}

}  // namespace
}  // namespace brev

#include "config/install_record.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;

class InstallRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { Config() = Configuration{}; }
  void TearDown() override { Config() = Configuration{}; }
  std::string recordPath() const { return (home.path() / ".brevinode").string(); }

  TempDir home;
  ScopedEnv env{"HOME", home.str()};
};

TEST_F(InstallRecordTest, SaveNormalisesTheDirectoryAndWritesAPrivateFile) {
  Config().InstallInfo = {"/ignored/logs", "/data//brevinode/", 1};
  ASSERT_TRUE(saveInstallFile());
  EXPECT_EQ(Config().InstallInfo.InstallDir, "/data/brevinode");
  EXPECT_EQ(ReadFile(recordPath()),
            "logdir: /data/brevinode/logs\ninstalldir: /data/brevinode\nversion: 1\n");
  struct stat info {};
  ASSERT_EQ(stat(recordPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(InstallRecordTest, EmptyTextsAreQuotedAndSurviveARoundTrip) {
  Config().InstallInfo = {"", "", 1};
  ASSERT_TRUE(saveInstallFile());
  EXPECT_EQ(ReadFile(recordPath()), "logdir: \"\"\ninstalldir: \"\"\nversion: 1\n");
  Config().InstallInfo.Version = 7;
  ASSERT_TRUE(loadInstallFile());
  EXPECT_EQ(Config().InstallInfo.Version, 1);
}

TEST_F(InstallRecordTest, LoadAppliesDefaultsNamespaceAndRecordedLogDirectory) {
  std::string other = (home.path() / "x" / "logs").string();
  std::string install = (home.path() / "y" / "brevinode").string();
  home.Write(".brevinode", "logdir: " + other + "\ninstalldir: " + install + "\n");
  Config().Log.Name = "restart.log";
  Config().Kubernetes.Namespace = "elsewhere";
  ASSERT_TRUE(loadInstallFile());
  EXPECT_EQ(Config().InstallInfo.Version, 2);  // missing version reads as 2
  EXPECT_EQ(Config().InstallInfo.LogDir, install + "/logs");
  EXPECT_TRUE(std::filesystem::is_directory(install + "/logs"));
  EXPECT_EQ(Config().Log.Directory, other);
  EXPECT_EQ(Config().Log.Path, other + "/restart.log");
  EXPECT_EQ(Config().Kubernetes.Namespace, "tarnwick");
}

TEST_F(InstallRecordTest, MissingOrEmptyRecordChangesNothing) {
  Config().InstallInfo = {"/keep/logs", "", 5};
  ASSERT_TRUE(loadInstallFile());
  home.Write(".brevinode", "");
  ASSERT_TRUE(loadInstallFile());
  EXPECT_EQ(Config().InstallInfo.LogDir, "/keep/logs");
  EXPECT_EQ(Config().InstallInfo.Version, 5);
}

TEST_F(InstallRecordTest, InvalidYamlFailsWithTheRecordMessage) {
  home.Write(".brevinode", "logdir: [unclosed\n");
  auto loaded = loadInstallFile();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message().rfind("unable to read .brevinode file: ", 0), 0u);
}

TEST_F(InstallRecordTest, RemoveDeletesAndToleratesAMissingFile) {
  ASSERT_TRUE(saveInstallFile());
  ASSERT_TRUE(removeInstallFile());
  EXPECT_FALSE(std::filesystem::exists(recordPath()));
  EXPECT_TRUE(removeInstallFile());
}

TEST(NormaliseInstallDirTest, OnePassOfDoubleSlashesThenOneTrailingSlash) {
  EXPECT_EQ(NormaliseInstallDir("/data//brevinode/"), "/data/brevinode");
  EXPECT_EQ(NormaliseInstallDir("/a///b"), "/a//b");
  EXPECT_EQ(NormaliseInstallDir("/a//"), "/a");
}

}  // namespace
}  // namespace brev

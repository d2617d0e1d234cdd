/*
 * Checks path expansion, saving, reading, existence and removal of YAML files through the
 * YAMLOperation service. HOME points to a temporary directory for the length of each test, so
 * paths starting with a tilde resolve there and the results can be checked on disk through the
 * absolute path.
 */
#include "host/yaml_operation.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test_support.h"

namespace brev {
namespace {

class YAMLOperationTest : public ::testing::Test {
 protected:
  // Has to stay ahead of homeEnv, whose initializer reads its path.
  testing::TempDir home;
  testing::ScopedEnv homeEnv{"HOME", home.str()};
  YAMLOperation& yaml = Services::Get<YAMLOperation>();
};

TEST_F(YAMLOperationTest, GetHomePathReplacesOnlyALeadingTilde) {
  struct Case {
    std::string path;
    std::string expanded;
  };
  for (const Case& c : std::vector<Case>{
           {"~/.brevinode", home.str() + "/.brevinode"},
           {"~/a/~/b", home.str() + "/a/~/b"},
           {"/etc/~x", "/etc/~x"},
           {"relative", "relative"},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(yaml.GetHomePath(c.path), c.expanded);
  }
}

TEST_F(YAMLOperationTest, SaveCreatesTheDirectoryAndReadGivesTheValueBack) {
  YAML::Node record;
  record["installdir"] = "/data/brevinode";
  record["version"] = 2;
  ASSERT_TRUE(yaml.SaveYAML(record, "~/deep/er/record.yaml"));

  std::string path = home.str() + "/deep/er/record.yaml";
  struct stat st {};
  // deep/er did not exist before, so a successful stat also shows that both levels were created.
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::ReadFile(path), "installdir: /data/brevinode\nversion: 2\n");

  auto read = yaml.ReadYAML("~/deep/er/record.yaml");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ((*read)["installdir"].as<std::string>(), "/data/brevinode");
  EXPECT_EQ((*read)["version"].as<int>(), 2);
}

TEST_F(YAMLOperationTest, ReadFailures) {
  EXPECT_FALSE(yaml.ReadYAML("~/missing.yaml"));
  // The bracket opens a flow sequence that is never closed, so the parser fails on a file that
  // does exist.
  home.Write("bad.yaml", "key: [unclosed\n");
  EXPECT_FALSE(yaml.ReadYAML("~/bad.yaml"));
}

TEST_F(YAMLOperationTest, FileExistsNeedsContent) {
  home.Write("full.yaml", "a: 1\n");
  home.Write("empty.yaml", "");
  // Exists under its name but is no file with content, so it counts as absent, like the empty
  // file.
  std::filesystem::create_directory(home.path() / "dir");
  struct Case {
    std::string path;
    bool exists;
  };
  for (const Case& c : std::vector<Case>{
           {"~/full.yaml", true},
           {"~/empty.yaml", false},
           {"~/missing.yaml", false},
           {"~/dir", false},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(yaml.FileExists(c.path), c.exists);
  }
}

TEST_F(YAMLOperationTest, RemoveFileFailsForAMissingFile) {
  std::string path = home.Write("gone.yaml", "a: 1\n");
  ASSERT_TRUE(yaml.RemoveFile("~/gone.yaml"));
  EXPECT_FALSE(std::filesystem::exists(path));
  // The first call removed the file, so this one meets a missing path and reports it as a failure.
  auto again = yaml.RemoveFile("~/gone.yaml");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "exit status 1");
}

}  // namespace
}  // namespace brev

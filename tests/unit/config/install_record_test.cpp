/*
 * Checks how the install record, the file .brevinode in the home directory, is saved, loaded and
 * removed. The file tests set the global InstallInfo, call the save or load function and then
 * compare the file's bytes or the global record. HOME points to a temporary directory meanwhile,
 * so the user's own record is not touched. The text format and the clean-up of directory names are
 * also tested on their own, without a file.
 */
#include "config/install_record.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "fakes/scoped_config.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;

// Members are initialised in the order they are declared, and env uses home.str(), so home has to
// stay above it.
class InstallRecordTest : public ::testing::Test {
 protected:
  std::string recordPath() const { return (home.path() / ".brevinode").string(); }

  testing::ScopedConfig config;
  TempDir home;
  ScopedEnv env{"HOME", home.str()};
};

TEST_F(InstallRecordTest, SaveNormalisesTheDirectoryAndWritesAPrivateFile) {
  // The log directory given here is not kept: saving derives it from the cleaned install
  // directory, so "/data//brevinode/" gives /data/brevinode and then /data/brevinode/logs.
  Config().InstallInfo = {"/ignored/logs", "/data//brevinode/", 1};
  ASSERT_TRUE(saveInstallFile());
  EXPECT_EQ(Config().InstallInfo.InstallDir, "/data/brevinode");
  EXPECT_EQ(ReadFile(recordPath()),
            "logdir: /data/brevinode/logs\ninstalldir: /data/brevinode\nversion: 1\n");
  struct stat info {};
  ASSERT_EQ(stat(recordPath().c_str(), &info), 0);
  // The mask leaves only the permission bits: the owner may read and write, nobody else may do
  // either.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(InstallRecordTest, EmptyTextsAreQuotedAndSurviveARoundTrip) {
  // An empty install directory leaves the log directory empty too, instead of turning it into
  // "/logs".
  Config().InstallInfo = {"", "", 1};
  ASSERT_TRUE(saveInstallFile());
  EXPECT_EQ(ReadFile(recordPath()), "logdir: \"\"\ninstalldir: \"\"\nversion: 1\n");
  // A value that is not in the file, so reading back 1 proves that the load really replaced it.
  Config().InstallInfo.Version = 7;
  ASSERT_TRUE(loadInstallFile());
  EXPECT_EQ(Config().InstallInfo.Version, 1);
}

// Values a plain YAML scalar would change (blanks at either end, tabs,
// line breaks) are written so that they read back byte for byte.
TEST(InstallRecordText, AwkwardDirectoriesReadBackAsWritten) {
  // Besides blanks and line breaks, the list has a control character (0x7f) and a leading #, which
  // would start a comment if it were written without quotes.
  const char* cases[] = {"/opt/brev", "\r",    " /lead",  "/trail ",
                         "\t\t\r\t",  "/a\nb", "/x\x7fy", "#/c"};
  for (const char* dir : cases) {
    SCOPED_TRACE(dir);
    auto text = FormatInstallRecord({dir, dir, 2});
    ASSERT_TRUE(text);
    auto parsed = ParseInstallRecord(*text);
    // Parsing can fail, or succeed without finding a record, so both levels are checked before the
    // fields are used.
    ASSERT_TRUE(parsed && *parsed) << *text;
    EXPECT_EQ((*parsed)->LogDir, dir);
    EXPECT_EQ((*parsed)->InstallDir, dir);
  }
}

TEST_F(InstallRecordTest, LoadAppliesDefaultsNamespaceAndRecordedLogDirectory) {
  // The two directories differ on purpose, to show which one each setting follows:
  // InstallInfo.LogDir is derived again from the install directory, while the Log settings use the
  // recorded logdir.
  std::string other = (home.path() / "x" / "logs").string();
  std::string install = (home.path() / "y" / "brevinode").string();
  home.Write(".brevinode", "logdir: " + other + "\ninstalldir: " + install + "\n");
  Config().Log.Name = "restart.log";
  Config().Kubernetes.Namespace = "elsewhere";
  ASSERT_TRUE(loadInstallFile());
  EXPECT_EQ(Config().InstallInfo.Version, 2);  // missing version reads as 2
  EXPECT_EQ(Config().InstallInfo.LogDir, install + "/logs");
  // Loading also creates the log directory, which did not exist before the call.
  EXPECT_TRUE(std::filesystem::is_directory(install + "/logs"));
  EXPECT_EQ(Config().Log.Directory, other);
  EXPECT_EQ(Config().Log.Path, other + "/restart.log");
  EXPECT_EQ(Config().Kubernetes.Namespace, "tarnwick");
}

TEST_F(InstallRecordTest, HandWrittenRecordsReadAsOperatorsMeanThem) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    InstallInfo want;                    // {"/keep/logs", "/keep", 5}: nothing loaded
    std::string error;                   // start of the error, when refused
  };
  // Marker values that no row's file contains. Finding them unchanged after a load shows that
  // nothing was taken from the file.
  const InstallInfo untouched{"/keep/logs", "/keep", 5};
  // A file without any content counts as no record, whereas keys without values are a record: they
  // overwrite the markers with empty texts, and the missing version becomes 2.
  const Case cases[] = {
      {"no record", std::nullopt, untouched, ""},
      {"empty file", "", untouched, ""},
      {"only blank lines", "\n  \n", untouched, ""},
      {"only a comment", "# written by hand\n", untouched, ""},
      {"keys without values", "logdir:\ninstalldir:\nversion:\n", {"", "", 2}, ""},
      {"empty version", "logdir: \"\"\ninstalldir: \"\"\nversion: \"\"\n", {"", "", 2}, ""},
      {"null install directory", "installdir: ~\nversion: 1\n", {"", "", 1}, ""},
      {"not a mapping", "- logdir\n", untouched, "unable to read .brevinode file: "},
      {"version that is no number", "version: 1e22\n", untouched,
       "unable to read .brevinode file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(recordPath());
    if (c.content) home.Write(".brevinode", *c.content);
    Config().InstallInfo = untouched;
    auto loaded = loadInstallFile();
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded);
      // Searching backwards from position 0 can match only at the start, so this tests the prefix
      // and leaves the rest of the message open.
      EXPECT_EQ(loaded.error().message().rfind(c.error, 0), 0u) << loaded.error().message();
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(Config().InstallInfo.LogDir, c.want.LogDir);
    EXPECT_EQ(Config().InstallInfo.InstallDir, c.want.InstallDir);
    EXPECT_EQ(Config().InstallInfo.Version, c.want.Version);
  }
}

// Another kind of file at the record's place must fail the command at once
// instead of hanging it or reading for ever.
TEST_F(InstallRecordTest, RecordThatIsNoRegularFileIsRefusedAtOnce) {
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // a plain open would hang the test.
  ASSERT_EQ(mkfifo(recordPath().c_str(), 0600), 0);
  auto loaded = loadInstallFile();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "unable to read .brevinode file: read " + recordPath() + ": not a regular file");
}

// YAML holds only UTF-8: a directory with other bytes would come back as a
// different path, so it is refused and the old record stays.
TEST_F(InstallRecordTest, DirectoryThatIsNotUtf8IsRefusedNotMangled) {
  home.Write(".brevinode", "logdir: /old/logs\ninstalldir: /old\nversion: 1\n");
  // 0xe9 announces a three-byte sequence in UTF-8, but no continuation bytes follow it. The
  // message shows the byte as an escape and names the derived log directory.
  Config().InstallInfo = {"", "/data/caf\xe9", 1};
  auto saved = saveInstallFile();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "cannot record the directory \"/data/caf\\xe9/logs\": it is not valid UTF-8");
  EXPECT_EQ(ReadFile(recordPath()), "logdir: /old/logs\ninstalldir: /old\nversion: 1\n");

  // Valid UTF-8 that the emitter would still change inside double quotes
  // (a tab forces the quotes, U+FFFF is replaced there).
  Config().InstallInfo = {"", "/data/\t\xef\xbf\xbf", 1};
  saved = saveInstallFile();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "cannot record the directory \"/data/\\x09\\xef\\xbf\\xbf/logs\": YAML cannot hold it "
            "byte for byte");
  EXPECT_EQ(ReadFile(recordPath()), "logdir: /old/logs\ninstalldir: /old\nversion: 1\n");

  // The same letter in its two-byte UTF-8 form is accepted and comes back unchanged.
  Config().InstallInfo = {"", "/data/caf\xc3\xa9", 1};
  ASSERT_TRUE(saveInstallFile());
  ASSERT_TRUE(loadInstallFile());
  EXPECT_EQ(Config().InstallInfo.InstallDir, "/data/caf\xc3\xa9");
}

TEST_F(InstallRecordTest, RemoveDeletesAndToleratesAMissingFile) {
  ASSERT_TRUE(saveInstallFile());
  ASSERT_TRUE(removeInstallFile());
  EXPECT_FALSE(std::filesystem::exists(recordPath()));
  // The file is already gone, so a second removal must count as success.
  EXPECT_TRUE(removeInstallFile());
}

TEST(NormaliseInstallDirTest, OnePassOfDoubleSlashesThenOneTrailingSlash) {
  EXPECT_EQ(NormaliseInstallDir("/data//brevinode/"), "/data/brevinode");
  // Pairs are replaced from left to right without looking at the result again: of the three
  // slashes the first two become one and the third stays, which leaves two.
  EXPECT_EQ(NormaliseInstallDir("/a///b"), "/a//b");
  EXPECT_EQ(NormaliseInstallDir("/a//"), "/a");
}

}  // namespace
}  // namespace brev

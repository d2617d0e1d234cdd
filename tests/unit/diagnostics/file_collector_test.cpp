/*
 * Tests which files FileCollector picks up and under what entry names. A source gives a key, a
 * path, a name pattern and a depth rule; matching files become entries called key, dash, base
 * name. The tests build real directory trees with links, a pipe and missing paths, then compare
 * the collected contents. DefaultFileSources is checked both by its returned list and by
 * collecting through it.
 */
#include "diagnostics/file_collector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "collector_entries.h"
#include "test_support.h"

namespace brev {
namespace {

using brev::testing::Content;
using brev::testing::Contents;
using brev::testing::ScopedCwd;
using brev::testing::ScopedEnv;
using brev::testing::TempDir;
using Entries = std::map<std::string, std::string>;

TEST(FileCollector, TakesMatchingFilesWithinTheDepthLimit) {
  TempDir dir;
  // The source path "logs" is relative, so it resolves here. The depth rule counts slashes in the
  // path as given: "logs/old/install.log" has two and is taken, "logs/a/b/too-deep.log" has three
  // and is not.
  ScopedCwd cwd(dir.path());
  dir.Write("logs/support-bundle.log", "bundle log");
  dir.Write("logs/old/install.log", "one level down");
  dir.Write("logs/a/b/too-deep.log", "three slashes");
  dir.Write("logs/x/support-bundle.log", "same base name");

  FileCollector collector({{"logs", "logs", ".*", DepthLimit::Apply},
                           {"etc", "/etc/", ".*-release", DepthLimit::Apply}});
  ASSERT_TRUE(collector.Collect());
  auto data = Contents(collector.GetData());

  EXPECT_EQ(data.at("logs-install.log"), "one level down");
  EXPECT_EQ(data.count("logs-too-deep.log"), 0u);
  // One entry per base name: whichever the walk met last wins.
  ASSERT_EQ(data.count("logs-support-bundle.log"), 1u);
  EXPECT_TRUE(data.at("logs-support-bundle.log") == "bundle log" ||
              data.at("logs-support-bundle.log") == "same base name");
  // /etc/os-release has two "/" and is taken; nothing deeper under /etc is.
  EXPECT_EQ(data.count("etc-os-release"), 1u);
  for (const auto& [name, _] : data) {
    if (name.rfind("etc-", 0) == 0) {
      EXPECT_NE(name.find("-release"), std::string::npos) << name;
      // Dropping the four characters "etc-" gives the base name back: "etc-os-release" becomes
      // /etc/os-release, which must exist directly there.
      EXPECT_TRUE(std::filesystem::exists("/etc/" + name.substr(4)))
          << name << " is not directly in /etc";
    }
  }
  EXPECT_EQ(collector.GetName(), "file");
}

TEST(FileCollector, TakesRegularFilesOnlyNeverThroughALinkAndIgnoresMissingSources) {
  TempDir dir;
  // Holds the targets of the planted links, outside the collected tree, so their content can reach
  // the result only through a link.
  TempDir elsewhere;
  std::string secret = elsewhere.Write("shadow", "root only");
  elsewhere.Write("secrets/inner.log", "not ours either");
  dir.Write("logs/good.log", "fine");
  std::filesystem::create_symlink(dir.path() / "logs/gone.log", dir.path() / "logs/dangling.log");
  std::string rootsLink = dir.str() + "/logs/roots-link.log";
  // Points at a regular file and will belong to root. It is expected in the result, under the
  // link's own name with the target's content.
  std::filesystem::create_symlink(dir.path() / "logs/good.log", rootsLink);
  // Planted by another user: the link is theirs.
  std::string planted = dir.str() + "/logs/planted.log";
  std::filesystem::create_symlink(secret, planted);
  // lchown changes the owner of the link itself, where chown would follow it and change the
  // target. Giving a file to another user needs root.
  ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0) << "the tests run as root";
  ASSERT_EQ(::lchown(rootsLink.c_str(), 0, 0), 0);
  std::filesystem::create_directory_symlink(elsewhere.path() / "secrets",
                                            dir.path() / "logs/linked-dir");
  // Opening a pipe for reading normally blocks until a writer appears, so a collector that tried
  // to read this one could hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "logs/pipe.log").c_str(), 0600), 0);

  // The limit is off because the absolute temporary path brings slashes of its own. The last
  // source names the planted link directly, so the refusal must hold for a source's starting path
  // as well as for files met during the walk.
  FileCollector collector({{"logs", dir.str() + "/logs", ".*", DepthLimit::None},
                           {"missing", dir.str() + "/nothing-here", ".*", DepthLimit::None},
                           {"link", dir.str() + "/logs/planted.log", ".*", DepthLimit::None}});
  ASSERT_TRUE(collector.Collect());
  EXPECT_EQ(Contents(collector.GetData()),
            (Entries{{"logs-good.log", "fine"}, {"logs-roots-link.log", "fine"}}));
}

TEST(FileCollector, TakesTheInstallationRecordFromTheHomeDirectoryHoweverDeep) {
  TempDir dir;
  std::string home = dir.str() + "/a/deep/home";
  dir.Write("a/deep/home/.brevinode", "installdir: /data/brevinode\n");
  // The default source is written as "~/.brevinode", so HOME decides where it is found. This home
  // lies deep enough to exceed the slash limit, which must not apply to the record.
  ScopedEnv env("HOME", home);

  FileCollector collector(DefaultFileSources("", ""));
  ASSERT_TRUE(collector.Collect());
  EXPECT_EQ(Content(collector.GetData().at("installation-.brevinode")),
            "installdir: /data/brevinode\n");
}

TEST(DefaultFileSources, UseTheInstallationLogDirectoryWithoutDepthLimitOnlyWithBothDirectories) {
  struct Case {
    std::string logDir, installDir, expectedDir;
    // A log directory without an installation directory is ignored, and the relative "logs" with
    // its depth limit is used, as in the row where both are empty.
    DepthLimit expectedDepth;
  } cases[] = {
      {"", "", "logs", DepthLimit::Apply},
      {"/data/brevinode/logs", "", "logs", DepthLimit::Apply},
      {"/data/brevinode/logs", "/data/brevinode", "/data/brevinode/logs", DepthLimit::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logDir + " | " + c.installDir);
    auto sources = DefaultFileSources(c.logDir, c.installDir);
    // Checked with ASSERT because the lines below index up to sources[2].
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].key, "logs");
    EXPECT_EQ(sources[0].dirName, c.expectedDir);
    EXPECT_EQ(sources[0].checkDepth, c.expectedDepth);
    EXPECT_EQ(sources[2].dirName, "~/.brevinode");
  }
}

}  // namespace
}  // namespace brev

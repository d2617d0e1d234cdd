#include "diagnostics/zip_archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test_support.h"

namespace brev {
namespace {

using brev::testing::ScopedEnv;
using brev::testing::TempDir;

struct Member {
  std::string content;
  uint16_t method;
  time_t mtime;
};

std::map<std::string, Member> readArchive(const std::string& path) {
  std::map<std::string, Member> members;
  int err = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (archive == nullptr) return members;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    zip_fread(file, content.data(), st.size);
    zip_fclose(file);
    members[st.name] = Member{content, st.comp_method, st.mtime};
  }
  zip_close(archive);
  return members;
}

std::vector<std::unique_ptr<Collector>> twoCollectors(const std::string& bigLog) {
  std::vector<std::unique_ptr<Collector>> collectors;
  collectors.push_back(std::make_unique<FixedCollector>(
      "container-logs", CollectorData{{"tarnwick-app", CollectorEntry::Text(bigLog)},
                                      {"tarnwick-app-events", CollectorEntry::Text("")}}));
  collectors.push_back(std::make_unique<FixedCollector>(
      "file", CollectorData{{"etc-os-release", CollectorEntry::Text("ID=debian\n")}}));
  return collectors;
}

TEST(WriteSupportBundle, WritesEachEntryAsADeflatedMemberUnderItsCollector) {
  TempDir dir;
  std::string path = dir.str() + "/bundle.zip";
  std::string bigLog(100000, 'x');
  auto collectors = twoCollectors(bigLog);
  ASSERT_TRUE(WriteSupportBundle(path, collectors));

  auto members = readArchive(path);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members.at("container-logs/tarnwick-app").content, bigLog);
  EXPECT_EQ(members.at("container-logs/tarnwick-app-events").content, "");
  EXPECT_EQ(members.at("file/etc-os-release").content, "ID=debian\n");
  for (const auto& [name, member] : members) {
    SCOPED_TRACE(name);
    EXPECT_EQ(member.method, ZIP_CM_DEFLATE);
  }
  // The same fixed time on every member, whatever the clock says.
  EXPECT_EQ(members.at("container-logs/tarnwick-app").mtime,
            members.at("file/etc-os-release").mtime);
  EXPECT_LT(members.at("file/etc-os-release").mtime, 400000000);
}

TEST(WriteSupportBundle, ReplacesAnExistingFileAndFailsWhereItCannotWrite) {
  TempDir dir;
  std::string path = dir.Write("bundle.zip", "an older bundle");
  auto collectors = twoCollectors("log");
  ASSERT_TRUE(WriteSupportBundle(path, collectors));
  EXPECT_EQ(readArchive(path).size(), 3u);

  auto failed = WriteSupportBundle(dir.str() + "/no-such-dir/bundle.zip", collectors);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("no-such-dir/bundle.zip"), std::string::npos)
      << failed.error().message();
}

TEST(WriteSupportBundle, IsOwnerOnlyAndStreamsFilesAsTheCollectorSawThem) {
  TempDir dir;
  std::string big(3 << 20, 'L');  // several read buffers' worth
  std::string log = dir.Write("app.log", big);
  std::string replaced = dir.Write("replaced.log", "seen");
  std::string linked = dir.Write("linked.log", "seen");
  struct stat a {
  }, b{}, c{};
  ASSERT_EQ(stat(log.c_str(), &a), 0);
  ASSERT_EQ(stat(replaced.c_str(), &b), 0);
  ASSERT_EQ(stat(linked.c_str(), &c), 0);
  // After collection: one file swapped for another, one for a link.
  // (The old file is kept elsewhere, so its inode cannot be reused.)
  std::filesystem::rename(replaced, dir.path() / "kept-aside");
  dir.Write("other.log", "someone else's");
  std::filesystem::rename(dir.path() / "other.log", replaced);
  std::filesystem::remove(linked);
  std::filesystem::create_symlink("/etc/hostname", linked);

  std::vector<std::unique_ptr<Collector>> collectors;
  collectors.push_back(std::make_unique<FixedCollector>(
      "file", CollectorData{{"app.log", CollectorEntry::File(log, a.st_dev, a.st_ino)},
                            {"replaced.log", CollectorEntry::File(replaced, b.st_dev, b.st_ino)},
                            {"linked.log", CollectorEntry::File(linked, c.st_dev, c.st_ino)}}));
  std::string path = dir.str() + "/bundle.zip";
  ASSERT_TRUE(WriteSupportBundle(path, collectors));

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto members = readArchive(path);
  EXPECT_EQ(members.at("file/app.log").content, big);
  EXPECT_EQ(members.at("file/replaced.log").content,
            replaced + " changed after it was collected and was not taken");
  EXPECT_NE(members.at("file/linked.log").content.find("open " + linked), std::string::npos)
      << members.at("file/linked.log").content;
}

TEST(SupportBundlePath, NamesTheArchiveByLocalTime) {
  ScopedEnv tz("TZ", "UTC");
  tzset();
  // 2026-03-07 14:05:09 UTC
  auto when = std::chrono::system_clock::from_time_t(1772892309);
  EXPECT_EQ(SupportBundlePath("/srv/bundles", when),
            "/srv/bundles/Brevinode-supportbundle-03-07-2026_14:05:09.zip");
}

}  // namespace
}  // namespace brev

#include "diagnostics/zip_archive.h"

#include <zip.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace brev {
namespace {

using brev::testing::ScopedEnv;
using brev::testing::TempDir;

class FixedCollector : public Collector {
 public:
  FixedCollector(std::string name, CollectorData data)
      : name_(std::move(name)), data_(std::move(data)) {}
  Result<void> Collect() override { return {}; }
  const CollectorData& GetData() const override { return data_; }
  std::string GetName() const override { return name_; }

 private:
  std::string name_;
  CollectorData data_;
};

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
      "container-logs", CollectorData{{"tarnwick-app", bigLog}, {"tarnwick-app-events", ""}}));
  collectors.push_back(
      std::make_unique<FixedCollector>("file", CollectorData{{"etc-os-release", "ID=debian\n"}}));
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

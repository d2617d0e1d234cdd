/*
 * Checks the host facts (OS release, memory, processor count, free disk space and the source
 * behind a mount) against a host served from memory. The fixture registers a fake fact source for
 * its own lifetime, and the functions under test get their answers from it. The mount table is the
 * exception: it is a real file named mounts in a temporary directory, which the fake's Proc root
 * points to. Tests set the fake's fields, call a function and compare values or exact error texts,
 * while the recorded calls show which mount point was measured or that nothing was asked.
 */
#include "host/host_info.h"

#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "common/services.h"
#include "fakes/recording_logger.h"
#include "host/host_info_source.h"
#include "log/logger.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::RecordingLogger;

using testing::TempDir;

// Host facts served from memory; records what was asked.
class FakeHostInfo : public HostInfoSource {
 public:
  const HostRoots& Roots() const override { return roots; }
  std::string ReleaseText() override { return release; }
  Result<int64_t> TotalMemory() override { return memory; }
  Result<int64_t> ProcessorCount() override { return processors; }
  Result<std::vector<Partition>> PhysicalPartitions() override {
    ++partitionCalls;
    return partitions;
  }
  Result<DiskUsage> Usage(const std::string& mountPoint) override {
    usageCalls.push_back(mountPoint);
    auto found = usage.find(mountPoint);
    // A mount point without an entry fails like a statvfs on a path that does not exist, so a test
    // gets the failing case by leaving the mount out of usage.
    if (found == usage.end()) return Fail("statvfs " + mountPoint + ": No such file or directory");
    return found->second;
  }

  HostRoots roots;
  std::string release;
  Result<int64_t> memory = 0;
  Result<int64_t> processors = 0;
  Result<std::vector<Partition>> partitions = std::vector<Partition>{};
  std::map<std::string, DiskUsage> usage;
  int partitionCalls = 0;
  std::vector<std::string> usageCalls;
};

class HostInfoTest : public ::testing::Test {
 protected:
  // Members are built in declaration order before this body runs, so the directory, the fake and
  // the logger all exist when they are wired together here.
  HostInfoTest() : host_(std::make_unique<FakeHostInfo>()) {
    host_->roots.Proc = tmp_.str();
    SetLogger(logger_);
  }
  // Takes the recording logger out before the members go, so the next test does not log into this
  // one's recorder.
  ~HostInfoTest() override { SetLogger(nullptr); }

  TempDir tmp_;
  ScopedService<HostInfoSource, FakeHostInfo> host_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(HostInfoTest, OsInfoComesFromReleaseText) {
  struct Case {
    std::string release;
    std::string distribution;
    double version;
    std::string error;
  };
  // The rows pin the parsing: the last ID and VERSION_ID win (centos 7, then rocky 9.4 gives rocky
  // 9.4), quotes around a value are dropped, the name is lower-cased, and a key counts only at the
  // start of a line, so X=ID=sles changes nothing. The version is read as a number, which turns
  // 8.10 into 8.1.
  const Case cases[] = {
      {"NAME=\"Red Hat\"\nID=rhel\nVERSION_ID=8.10\n", "rhel", 8.1, ""},
      {"ID=\"rhel\"\nVERSION_ID=\"8.10\"\n", "rhel", 8.1, ""},
      {"ID=Ubuntu\nVERSION_ID=\"22.04\"\n", "ubuntu", 22.04, ""},
      {"ID=centos\nVERSION_ID=7\nID=rocky\nVERSION_ID=9.4\n", "rocky", 9.4, ""},
      {"ID=\"\"debian\"\"\nX=ID=sles\nVERSION_ID=12\nUbuntu 22.04 LTS \\n \\l\n", "debian", 12, ""},
      {"NAME=rhel\nVERSION_ID=8.10\n", "", 0, "failed to get linux os distribution"},
      {"ID=\nVERSION_ID=8.10\n", "", 0, "failed to get linux os distribution"},
      {"ID=rhel\n", "", 0, "parsing \"\": invalid syntax"},
      {"ID=rhel\nVERSION_ID=8.10 beta\n", "", 0, "parsing \"8.10 beta\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    host_->release = c.release;
    auto info = GetOsInfo();
    if (c.error.empty()) {
      ASSERT_TRUE(info) << info.error().message();
      EXPECT_EQ(info->Distribution, c.distribution);
      EXPECT_DOUBLE_EQ(info->Version, c.version);
      EXPECT_EQ(info->Architecture, "amd64");
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message(), c.error);
    }
  }
}

TEST_F(HostInfoTest, MemoryAndProcessorsAreCheckedAndErrorsPassThrough) {
  host_->memory = int64_t{8} << 30;
  host_->processors = 4;
  EXPECT_EQ(GetSystemMemory(), uint64_t{8} << 30);
  EXPECT_EQ(GetSystemCPU(), 4);

  host_->memory = -5;
  // One more than the largest int32, 2147483647, so the smallest count that has to be refused.
  host_->processors = int64_t{2147483648};
  EXPECT_EQ(GetSystemMemory().error().message(), "memory value is negative: -5");
  EXPECT_EQ(GetSystemCPU().error().message(), "CPU count 2147483648 overflows int32");

  host_->memory = Fail("open /proc/meminfo: Permission denied");
  host_->processors = Fail("open /proc/cpuinfo: Permission denied");
  EXPECT_EQ(GetSystemMemory().error().message(), "open /proc/meminfo: Permission denied");
  EXPECT_EQ(GetSystemCPU().error().message(), "open /proc/cpuinfo: Permission denied");
}

TEST_F(HostInfoTest, DiskSpaceTakesTheExactMountElseTheFirstPrefix) {
  std::string var = tmp_.str() + "/var";
  std::filesystem::create_directories(var + "/lib/data");
  std::filesystem::create_directories(tmp_.str() + "/variable");
  // The mount table knows the source of "/" but not of the other mount.
  tmp_.Write("mounts", "rootfs\n/dev/mapper/root / ext4 rw 0 0\n");
  // Order matters: without an exact match the first partition whose mount point is a prefix is
  // taken, not the longest. That is why var/lib/data is measured at "/" with 40 free although the
  // second mount, with 7 free, lies closer.
  host_->partitions = std::vector<Partition>{
      {"/dev/sda1", "/", "ext4", {"rw"}},
      {"/dev/sdb1", var, "xfs", {"rw", "noatime"}},
  };
  host_->usage = {{"/", DiskUsage{100, 40}}, {var, DiskUsage{50, 7}}};

  struct Case {
    std::string directory;
    std::string measured;
    std::string filesystem;
    uint64_t free;
  };
  const Case cases[] = {
      {var + "/lib/data", "/", "/dev/mapper/root", 40},  // "/" comes first
      {var, var, "/dev/sdb1", 7},                        // exact match wins
      {tmp_.str() + "/variable", "/", "/dev/mapper/root", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    host_->usageCalls.clear();
    auto disk = GetFreeSystemDiskspace(c.directory);
    ASSERT_TRUE(disk) << disk.error().message();
    EXPECT_EQ(host_->usageCalls, std::vector<std::string>{c.measured});
    EXPECT_EQ((*disk)->Filesystem, c.filesystem);
    EXPECT_EQ((*disk)->FreeSpace, c.free);
    // MountPoint echoes the directory asked for: var/lib/data in the first case, although "/" was
    // measured.
    EXPECT_EQ((*disk)->MountPoint, c.directory);
  }
  // The mount without a source in the table fell back to its device.
  EXPECT_EQ(logger_->Messages(LogLevel::Debug),
            std::vector<std::string>{"failed to found logical filesystem"});
}

TEST_F(HostInfoTest, DiskSpaceWithoutAMatchingPartitionOrUsageFails) {
  std::string data = tmp_.str() + "/data";
  std::filesystem::create_directories(data);
  host_->partitions = std::vector<Partition>{{"/dev/sdb1", "/srv", "xfs", {}}};
  EXPECT_EQ(GetFreeSystemDiskspace(data).error().message(),
            "failed to get disk partition information");

  // Now the partition matches exactly, but usage has no entry for it, so the failure comes from
  // the measuring step.
  host_->partitions = std::vector<Partition>{{"/dev/sdb1", data, "xfs", {}}};
  EXPECT_EQ(GetFreeSystemDiskspace(data).error().message(),
            "statvfs " + data + ": No such file or directory");

  host_->partitions = Fail("open /proc/mounts: Permission denied");
  EXPECT_EQ(GetFreeSystemDiskspace(data).error().message(), "open /proc/mounts: Permission denied");
}

TEST_F(HostInfoTest, DiskSpaceOfAnUnlistableDirectoryAsksNothingElse) {
  std::string file = tmp_.Write("plain", "x");
  struct Case {
    std::string directory;
    std::string error;
  };
  const Case cases[] = {
      {tmp_.str() + "/missing", "open " + tmp_.str() + "/missing: No such file or directory"},
      {file, "open " + file + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    auto disk = GetFreeSystemDiskspace(c.directory);
    ASSERT_FALSE(disk);
    EXPECT_EQ(disk.error().message(), c.error);
  }
  // The directory is opened first, so its failure ends the call before partitions or usage are
  // queried.
  EXPECT_EQ(host_->partitionCalls, 0);
  EXPECT_TRUE(host_->usageCalls.empty());
}

TEST_F(HostInfoTest, LogicalFilesystemIsTheFirstSourceMountedThere) {
  // Two full lines name /boot, and the earlier one, /dev/sda1, has to win over /dev/sda9.
  tmp_.Write("mounts",
             "/dev/sda1 /boot\n"
             "overlay /var/lib/x overlay rw 0 0\n"
             "/dev/sda1 /boot ext4 rw 0 0\n"
             "/dev/sda9 /boot ext4 rw 0 0\n");
  EXPECT_EQ(getLogicalFilesystemFor("/boot"), "/dev/sda1");
  EXPECT_EQ(getLogicalFilesystemFor("/var/lib/x"), "overlay");
  // The mount point is compared whole: /var is only a prefix of /var/lib/x and so finds nothing.
  EXPECT_EQ(getLogicalFilesystemFor("/var").error().message(),
            "failed to found logical filesystem");

  host_->roots.Proc = tmp_.str() + "/none";
  EXPECT_EQ(getLogicalFilesystemFor("/boot").error().message(),
            "open " + tmp_.str() + "/none/mounts: No such file or directory");
}

}  // namespace
}  // namespace brev

/*
 * Points the host information source at a made-up etc and proc tree, so that release text, memory,
 * processor count and mounts come from the files each test writes. Disk usage is the exception: it
 * is measured on the real file system that holds the temporary directory.
 */
#include "host/host_info_source.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace brev {
namespace {

using testing::TempDir;

class DefaultHostInfoSourceTest : public ::testing::Test {
 protected:
  DefaultHostInfoSourceTest() : source_(HostRoots{tmp_.str() + "/etc", tmp_.str() + "/proc"}) {
    std::filesystem::create_directories(tmp_.path() / "etc");
    std::filesystem::create_directories(tmp_.path() / "proc");
  }
  // Must stay declared before the source, whose initializer reads this directory's path; members
  // are initialized in declaration order.
  TempDir tmp_;
  DefaultHostInfoSource source_;
};

TEST_F(DefaultHostInfoSourceTest, ReleaseTextJoinsReleaseFilesInNameOrderThenIssue) {
  // Written out of order on purpose of the check: lsb, os and redhat come back sorted by name, and
  // issue follows them although it would sort first. The hostname file, the directory release.d
  // and the dangling link zz-release add nothing and cause no error.
  tmp_.Write("etc/redhat-release", "Red Hat Enterprise Linux release 8.10\n");
  tmp_.Write("etc/os-release", "ID=\"rhel\"\n");
  tmp_.Write("etc/lsb-release", "DISTRIB_ID=x\n");
  tmp_.Write("etc/issue", "\\S\n");
  tmp_.Write("etc/hostname", "node\n");
  tmp_.Write("etc/release.d/a", "inside a directory\n");
  std::filesystem::create_symlink("nowhere", tmp_.path() / "etc/zz-release");

  EXPECT_EQ(source_.ReleaseText(),
            "DISTRIB_ID=x\nID=\"rhel\"\nRed Hat Enterprise Linux release 8.10\n\\S\n");
}

TEST_F(DefaultHostInfoSourceTest, ReleaseTextOfABareEtcIsEmpty) {
  EXPECT_EQ(source_.ReleaseText(), "");
}

TEST_F(DefaultHostInfoSourceTest, MemoryAndProcessorsComeFromProc) {
  tmp_.Write("proc/meminfo", "MemTotal:       16314260 kB\nMemFree:         1000 kB\n");
  tmp_.Write("proc/cpuinfo",
             "processor\t: 0\nmodel name\t: processor X\n\n"
             "processor\t: 1\nmodel name\t: processor X\n\n"
             "processor\t: 2\n\n");
  // The kB of meminfo are units of 1024 bytes, so the result is 16705802240, too large for 32
  // bits.
  EXPECT_EQ(source_.TotalMemory(), int64_t{16314260} * 1024);
  // The third block has no model name and still counts, giving 3.
  EXPECT_EQ(source_.ProcessorCount(), 3);

  // The file is replaced between two calls on the same source, so this also shows that the total
  // is read afresh and not cached.
  tmp_.Write("proc/meminfo", "MemFree: 1000 kB\n");
  EXPECT_EQ(source_.TotalMemory().error().message(),
            "no MemTotal in " + tmp_.str() + "/proc/meminfo");
  std::filesystem::remove(tmp_.path() / "proc/cpuinfo");
  EXPECT_EQ(source_.ProcessorCount().error().message(),
            "open " + tmp_.str() + "/proc/cpuinfo: No such file or directory");
}

TEST_F(DefaultHostInfoSourceTest, PartitionsAreMountsOfDeviceBackedFileSystems) {
  // Types marked nodev have no block device behind them; ext4, xfs and vfat are the ones left
  // here.
  tmp_.Write("proc/filesystems",
             "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\nnodev\toverlay\n\text4\n\txfs\n\tvfat\n");
  // The nodev types drop out, and so does /weird, whose type is ext4 but whose device is "none".
  // The zfs mount is expected although its type is not in the list above. In the mount table \040
  // is an octal escape for a space, so /mnt/my\040disk becomes "/mnt/my disk".
  tmp_.Write("proc/mounts",
             "sysfs /sys sysfs rw,nosuid 0 0\n"
             "proc /proc proc rw 0 0\n"
             "/dev/sda1 / ext4 rw,relatime 0 0\n"
             "tmpfs /run tmpfs rw 0 0\n"
             "overlay /var/lib/c overlay rw 0 0\n"
             "none /weird ext4 rw 0 0\n"
             "/dev/sdb1 /var xfs rw,noatime 0 0\n"
             "/dev/sdc1 /mnt/my\\040disk vfat ro 0 0\n"
             "tank/data /tank zfs rw 0 0\n");
  auto partitions = source_.PhysicalPartitions();
  ASSERT_TRUE(partitions) << partitions.error().message();
  struct Expected {
    std::string device, mountPoint, fstype;
    std::vector<std::string> opts;
  };
  const Expected expected[] = {
      {"/dev/sda1", "/", "ext4", {"rw", "relatime"}},
      {"/dev/sdb1", "/var", "xfs", {"rw", "noatime"}},
      {"/dev/sdc1", "/mnt/my disk", "vfat", {"ro"}},
      {"tank/data", "/tank", "zfs", {"rw"}},
  };
  // A fatal check, because the loop below indexes the result by the expected count. Entries must
  // also keep the order of the mount table.
  ASSERT_EQ(partitions->size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].mountPoint);
    EXPECT_EQ((*partitions)[i].Device, expected[i].device);
    EXPECT_EQ((*partitions)[i].MountPoint, expected[i].mountPoint);
    EXPECT_EQ((*partitions)[i].Fstype, expected[i].fstype);
    EXPECT_EQ((*partitions)[i].Opts, expected[i].opts);
  }
}

TEST_F(DefaultHostInfoSourceTest, UsageMeasuresTheRealFileSystem) {
  auto usage = source_.Usage(tmp_.str());
  ASSERT_TRUE(usage) << usage.error().message();
  // The real numbers vary by machine, so only their relation is checked.
  EXPECT_GT(usage->Total, 0u);
  EXPECT_LE(usage->Free, usage->Total);

  auto missing = source_.Usage(tmp_.str() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "statvfs " + tmp_.str() + "/missing: No such file or directory");
}

}  // namespace
}  // namespace brev

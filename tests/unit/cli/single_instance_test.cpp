/*
 * Checks that two runs on one host exclude each other through a lock file, and that a lock file
 * which is a link or open to other users is refused with an error. Each test points
 * BREVCTL_TEST_LOCK_DIR at a temporary directory, calls NewSingle and only then CheckLock, which
 * takes the lock or says why not. Two objects in one process play the competing runs.
 */
#include "cli/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace brev {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstUnlocks) {
  TempDir tmp;
  ScopedEnv env("BREVCTL_TEST_LOCK_DIR", tmp.str());
  // Both holders sit in one process, so a lock that belongs to the process, such as a POSIX record
  // lock, would not by itself keep the second out.
  DefaultSingleInstance first, second;
  first.NewSingle();
  second.NewSingle();
  ASSERT_TRUE(first.CheckLock());
  auto refused = second.CheckLock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "detected there is another instance of brevctl running currently, exiting");
  ASSERT_TRUE(first.TryUnlock());
  // Unlocking also removes the file, so `second` succeeds below with no file left there
  // beforehand.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "brevctl.lock"));
  EXPECT_TRUE(second.CheckLock());
}

// Two runs with different temporary directories change the same host: they
// must exclude each other.
TEST(SingleInstanceTest, TemporaryDirectoryDoesNotMoveTheLock) {
  TempDir lockDir, a, b;
  ScopedEnv lockEnv("BREVCTL_TEST_LOCK_DIR", lockDir.str());
  DefaultSingleInstance first, second;
  first.NewSingle();
  second.NewSingle();
  {
    // TMPDIR points at `a` only inside this block; `first` lives on and still holds the lock when
    // `second` tries under `b`.
    ScopedEnv env("TMPDIR", a.str());
    ASSERT_TRUE(first.CheckLock());
  }
  ScopedEnv env("TMPDIR", b.str());
  EXPECT_FALSE(second.CheckLock());
  EXPECT_TRUE(std::filesystem::exists(lockDir.path() / "brevctl.lock"));
  EXPECT_FALSE(std::filesystem::exists(a.path() / "brevctl.lock"));
}

TEST(SingleInstanceTest, PlantedSymbolicLinkIsNotFollowed) {
  TempDir tmp;
  ScopedEnv env("BREVCTL_TEST_LOCK_DIR", tmp.str());
  std::string victim = tmp.Write("victim", "precious");
  ASSERT_EQ(symlink(victim.c_str(), (tmp.path() / "brevctl.lock").c_str()), 0);
  DefaultSingleInstance lock;
  lock.NewSingle();
  auto refused = lock.CheckLock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind(
                "failed to check whether there is another instance running, err: ", 0),
            0u);
  EXPECT_EQ(refused.error().message().back(), '\n');
  EXPECT_EQ(testing::ReadFile(victim), "precious");
}

// Where a local user can create the lock file and hold a lock on it, such a file must be named as
// the problem, not taken for another running install.
TEST(SingleInstanceTest, LockFileOthersCanOpenIsRefusedNamingIt) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  struct Case {
    const char* name;
    uid_t owner;
    // Mode 0644 lets others open the file for reading, which is enough to hold an flock on it.
    mode_t mode;
    std::string error;  // after the path; empty: the lock is taken
  };
  const Case cases[] = {
      {"stale file of a killed run", 0, 0600, ""},
      {"another user's file", 4242, 0600,
       " belongs to user 4242, not to root, so another user may be holding it; remove it and run "
       "the command again"},
      {"root's file others can open", 0, 0644,
       " can be opened by other users (mode 0644), so another user may be holding it; remove it "
       "and run the command again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ScopedEnv env("BREVCTL_TEST_LOCK_DIR", tmp.str());
    std::string path = tmp.Write("brevctl.lock", "");
    // The file starts out owned by the current user, root here, so the case sets owner and mode
    // itself; chmod, unlike file creation, ignores the umask.
    ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    DefaultSingleInstance lock;
    lock.NewSingle();
    auto taken = lock.CheckLock();
    if (c.error.empty()) {
      EXPECT_TRUE(taken) << taken.error().message();
    } else {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error().message(), "the lock file " + path + c.error);
    }
  }
}

}  // namespace
}  // namespace brev

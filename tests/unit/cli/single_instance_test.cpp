#include "cli/single_instance.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace brev {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstUnlocks) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.str());
  DefaultSingleInstance first, second;
  first.NewSingle();
  second.NewSingle();
  ASSERT_TRUE(first.CheckLock());
  auto refused = second.CheckLock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "detected there is another instance of brevctl running currently, exiting");
  ASSERT_TRUE(first.TryUnlock());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "brevctl.lock"));
  EXPECT_TRUE(second.CheckLock());
}

TEST(SingleInstanceTest, StaleFileFromAKilledRunDoesNotBlock) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.str());
  tmp.Write("brevctl.lock", "");
  DefaultSingleInstance lock;
  lock.NewSingle();
  EXPECT_TRUE(lock.CheckLock());
}

TEST(SingleInstanceTest, DifferentTempDirectoriesDoNotSeeEachOther) {
  TempDir a, b;
  DefaultSingleInstance first, second;
  first.NewSingle();
  second.NewSingle();
  {
    ScopedEnv env("TMPDIR", a.str());
    ASSERT_TRUE(first.CheckLock());
  }
  ScopedEnv env("TMPDIR", b.str());
  EXPECT_TRUE(second.CheckLock());
}

TEST(SingleInstanceTest, PlantedSymbolicLinkIsNotFollowed) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.str());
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

}  // namespace
}  // namespace brev

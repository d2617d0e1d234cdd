/*
 * Checks how DefaultK3sService decides that k3s is installed, using temporary directories as the
 * host's root. The first test fills such a root from a table and sets the install directory in the
 * configuration, the second provokes a lookup error, and the last swaps the worker factory for a
 * fake.
 */
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "fakes/fake_os_worker.h"
#include "fakes/scoped_config.h"
#include "k3s/os_worker.h"
#include "test_support.h"

namespace brev {
namespace {

TEST(K3sInstalled, FollowsKubectlThenK3sWithTheInstallDirectoryAsFallback) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string installDir;
    bool installed;
  };
  // A kubectl in /usr/local/bin counts only together with a k3s, there or under the install
  // directory. A kubectl found only under the install directory is enough by itself.
  const Case cases[] = {
      {"nothing", {}, "", false},
      {"kubectl and k3s", {"/usr/local/bin/kubectl", "/usr/local/bin/k3s"}, "", true},
      {"kubectl without k3s, no dir", {"/usr/local/bin/kubectl"}, "", false},
      {"kubectl, k3s under dir",
       {"/usr/local/bin/kubectl", "/data/brevinode/bin/k3s"},
       "/data/brevinode",
       true},
      {"kubectl, nothing under dir", {"/usr/local/bin/kubectl"}, "/data/brevinode", false},
      {"only under dir", {"/data/brevinode/bin/kubectl"}, "/data/brevinode", true},
      {"k3s without kubectl", {"/usr/local/bin/k3s"}, "", false},
  };
  testing::ScopedConfig config;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    // Dropping the leading slash turns the host path into one relative to the temporary root.
    for (const std::string& f : c.files) root.Write(f.substr(1), "");
    Config().InstallInfo.InstallDir = c.installDir;
    DefaultK3sService k3s(root.str());
    auto installed = k3s.IsK3sInstalled();
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(*installed, c.installed);
  }
}

TEST(K3sInstalled, AnUnexpectedLookupFailureIsAnError) {
  // A regular file where a directory belongs: a failure root meets too.
  testing::TempDir root;
  root.Write("usr/local", "");
  DefaultK3sService k3s(root.str());
  auto installed = k3s.IsK3sInstalled();
  ASSERT_FALSE(installed);
  // The message names the host path, without the temporary root in front.
  EXPECT_EQ(installed.error().message(), "stat /usr/local/bin/kubectl: Not a directory");
}

TEST(K3sInstalled, TheWorkerFactoryCanBeReplaced) {
  testing::FakeOsWorkerState workers;
  workers.installed = true;
  testing::ScopedFakeWorkers scoped(workers);
  auto installed = NewOsWorker()->IsK3sInstalled();
  ASSERT_TRUE(installed);
  EXPECT_TRUE(*installed);
  // The count shows that NewOsWorker went through the replaced factory.
  EXPECT_EQ(workers.workersMade, 1);
}

}  // namespace
}  // namespace brev

#include "preflight/grpc_probe_loader.h"

#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace brev {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* kHideVariable = "BREVCTL_GRPC_MODULE_HIDDEN";

// The module is looked for once per process, so each case runs this binary
// again in a mount namespace of its own (private propagation), where the
// inner test below hides the module before the first dial; the namespace
// and its mounts end with that process.
TEST(GrpcProbeModule, AMissingOrBrokenModuleIsReportedAsNotAvailable) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare(1) is not installed";
  if (std::system("/usr/bin/unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "this host does not allow mount namespaces";
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const char* how : {"missing", "unloadable"}) {
    SCOPED_TRACE(how);
    std::string command = fmt::format(
        "{}={} /usr/bin/unshare -m --propagation private {} "
        "--gtest_filter=GrpcProbeModule.InsideANamespace 2>&1",
        kHideVariable, how, self);
    FILE* inner = popen(command.c_str(), "r");
    ASSERT_NE(inner, nullptr);
    std::string output;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, inner)) output.append(buffer, n);
    int status = pclose(inner);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    // Ran and passed, not skipped.
    EXPECT_THAT(output, HasSubstr("[       OK ] GrpcProbeModule.InsideANamespace")) << output;
  }
}

// The half of the test above that runs inside the namespace.
TEST(GrpcProbeModule, InsideANamespace) {
  const char* how = std::getenv(kHideVariable);
  if (how == nullptr) {
    GTEST_SKIP() << "runs only inside AMissingOrBrokenModuleIsReportedAsNotAvailable";
  }
  const std::string module = BREVCTL_GRPC_PROBE_MODULE;
  const std::string notAvailable = "gRPC probe module brevctl-grpc-probe.so not available";
  if (std::string(how) == "missing") {
    // Hides the build directory, and with it this binary's own directory,
    // the other place the module is looked for.
    std::string dir = std::filesystem::path(module).parent_path().string();
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    auto dialed = DialGRPC("127.0.0.1:1", Tls::Off, 100);
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().message(), notAvailable);
  } else {
    // A file that is there but is no shared object.
    ASSERT_EQ(mount("/dev/null", module.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    auto dialed = DialGRPC("127.0.0.1:1", Tls::Off, 100);
    ASSERT_FALSE(dialed);
    EXPECT_THAT(dialed.error().message(), StartsWith(notAvailable + "; "));
    EXPECT_THAT(dialed.error().message(), HasSubstr(module));
  }
}

}  // namespace
}  // namespace brev

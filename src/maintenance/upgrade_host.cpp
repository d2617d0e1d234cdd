#include <sys/stat.h>

#include <cerrno>

#include "config/configuration.h"
#include "host/exec_operator.h"
#include "k3s/k3s_maintenance.h"
#include "maintenance/upgrade.h"

namespace brev {
namespace {

Result<bool> isPresent(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(SystemError("stat", path, errno));
}

// k3s counts as installed when kubectl and k3s are in /usr/local/bin, or
// under the installation directory.
Result<bool> isK3sInstalled() {
  const std::string& dir = Config().InstallInfo.InstallDir;
  if (BREV_TRY(isPresent("/usr/local/bin/kubectl"))) {
    bool k3s = BREV_TRY(isPresent("/usr/local/bin/k3s"));
    if (k3s || dir.empty()) return k3s;
    return isPresent(dir + "/bin/k3s");
  }
  if (dir.empty()) return false;
  return isPresent(dir + "/bin/kubectl");
}

}  // namespace

K3sUpgradeOps HostK3sUpgradeOps() {
  return {isK3sInstalled, [] { return GetK3sVersion(Services::Get<ExecOperator>()); },
          [] { return UpgradeK3sDistro(Services::Get<ExecOperator>()); }};
}

Result<void> RestartHostK3s() {
  return RestartK3sDistributionForCommonLinux(Services::Get<ExecOperator>());
}

}  // namespace brev

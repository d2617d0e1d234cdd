#include "k3s/k3s_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "common/services.h"
#include "config/configuration.h"
#include "host/exec_operator.h"
#include "k3s/k3s_maintenance.h"

namespace brev {

Result<bool> DefaultK3sService::isPresent(const std::string& path) const {
  struct stat info {};
  std::string full = root_ + path;
  if (stat(full.c_str(), &info) == 0) return true;
  // Only a missing entry means absent; anything else (a file where a
  // directory belongs, a loop, no permission) is a host fault to report.
  if (errno == ENOENT) return false;
  return Fail(SystemError("stat", path, errno));
}

Result<bool> DefaultK3sService::IsK3sInstalled() {
  // D already ends in "/brevinode" when the operator gave a directory.
  const std::string& dir = Config().InstallInfo.InstallDir;
  bool kubectl = BREV_TRY(isPresent("/usr/local/bin/kubectl"));
  if (kubectl) {
    bool k3s = BREV_TRY(isPresent("/usr/local/bin/k3s"));
    if (k3s || dir.empty()) return k3s;
    return isPresent(dir + "/bin/k3s");
  }
  if (dir.empty()) return false;
  return isPresent(dir + "/bin/kubectl");
}

Result<std::string> DefaultK3sService::GetVersion() { return GetK3sVersion(commands(), root_); }

Result<void> DefaultK3sService::RestartK3sDistributionForCommonLinux() {
  return brev::RestartK3sDistributionForCommonLinux(commands());
}

Result<void> DefaultK3sService::UpgradeK3sDistributionForCommonLinux() {
  return brev::UpgradeK3sDistributionForCommonLinux(commands(), root_);
}

ExecOperator& DefaultK3sService::commands() { return op ? *op : Services::Get<ExecOperator>(); }

void DefaultK3sService::pause(std::chrono::milliseconds duration) {
  if (sleep) {
    sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

}  // namespace brev

#include "k3s/k3s_service.h"

#include <sys/stat.h>

#include <cerrno>

#include "config/configuration.h"

namespace brev {

Result<bool> DefaultK3sService::isPresent(const std::string& path) const {
  struct stat info {};
  std::string full = root_ + path;
  if (stat(full.c_str(), &info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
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

}  // namespace brev

#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "common/error.h"
#include "config/configuration.h"

namespace brev {

// The flags of a run that install and recover share, shown: "silent",
// "timeout-seconds", "loglevel", "install-dir", "api-url" and "region", in
// this order.
struct RunFlags {
  bool silent = false;
  int64_t timeoutSeconds = 0;
  std::string logLevel;
  std::string installDir;
  std::string apiURL;
  CloudRegion region;
};
void AddRunFlags(Command& cmd, RunFlags& f);

// Where the cluster and its artifacts come from, hidden, as install and
// recover share them: "halvex-registry", "registry", "dev", "dist",
// "resolv-conf", "docker" and "cloud-api-base-url", in this order.
struct ArtifactSourceFlags {
  bool halvexRegistry = true;
  std::string registry;
  bool dev = false;
  std::string dist;
  std::string resolvConf;
  bool docker = false;
  std::string cloudAPIBaseURL;
};
void AddArtifactSourceFlags(Command& cmd, ArtifactSourceFlags& f);

// The hidden development flags install and recover share, and the shown
// "skip-img-verify".
struct DevelopmentFlags {
  std::string devstack;
  std::string inventoryFile;
  int64_t networkInstallWaitSeconds = 0;
  std::string brevKubeconfig;
  std::string halvexRegistryFile;
  bool forceProceed = false;
  bool skipImgVerify = false;
};
// Adds them to `cmd`, in this order: "devstack", "inventory-file",
// "network-install-wait-seconds", "brev-kubeconfig", "halvex-registry-file"
// (help `registryFileHelp`), "force-proceed", "skip-img-verify".
void AddDevelopmentFlags(Command& cmd, DevelopmentFlags& f, const std::string& registryFileHelp);

// Binds the flags install and recover share to their configuration keys.
// "api-url" is bound last, and only when given, so that it replaces
// "cloud-api-base-url".
Result<void> BindSharedInstallationFlags(const Command& cmd);

// Hides the flags from help; DeprecationNotices then tells an operator who
// still uses one of them that it is going away.
void MarkDeprecated(Command& cmd, std::initializer_list<std::string_view> flags);
// One line on standard error for each deprecated flag given.
void DeprecationNotices(const Command& cmd, std::initializer_list<std::string_view> flags);

}  // namespace brev

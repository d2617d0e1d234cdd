#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/secure_memory.h"

namespace brev {

class KubeClient;

// The cloud region: "us" or "eu", usable directly as a flag value.
class CloudRegion {
 public:
  CloudRegion() = default;
  const std::string& String() const { return value_; }
  // Accepts exactly "us" or "eu"; anything else leaves the value unchanged.
  Result<void> Set(const std::string& value);
  static const char* Type() { return "Region"; }
  // Stores any text unchecked, for values the tool sets itself (flag
  // defaults); whatever comes from outside goes through Set.
  void Assign(std::string value) { value_ = std::move(value); }

 private:
  std::string value_;
};

struct SettingConfiguration {
  bool Silent = false;
  bool Development = false;
  bool SkipK8s = false;
  bool SkipPairing = false;
  std::string KubeConfig;
  int64_t TimeoutSeconds = 0;
  int64_t NetworkInstallWaitSeconds = 0;
  bool ForceUninstall = false;
  bool HalvexRegistry = false;
  std::string SupportBundleDirectory;
  std::string HalvexRegistryFile;
  bool ForceProceed = false;
  // Lets an install with ForceProceed go over a completed installation
  // whose appliance is active.
  bool Reinstall = false;
  std::string Image;
  bool Reset = false;
  bool SkipImageVerification = false;
  std::string BaseDirectory;
  std::string SetupDirectory;
  std::string CommandAction;
  int64_t StepCount = 0;
  int64_t BootstrapSteps = 0;
  std::string HalvexRegistryData;  // registries file content
  std::shared_ptr<KubeClient> ClientSet;
  bool UseServiceAccount = false;
};

struct LogConfiguration {
  std::string Level;
  std::string Name;
  std::string Directory;
  int64_t Count = 0;
  bool Syslog = false;
  std::string Path;
};

struct KubernetesConfiguration {
  std::string Distribution;
  std::string Namespace;
  std::string Version;
  std::string K3sInstallURL;
  std::string ClusterCIDR;
  std::string ServiceCIDR;
  std::string ResolvConf;
};

struct BrevConfiguration {
  std::string BrevName;
  std::string BrevLocation;
  CloudRegion Region;
  GuardedText PairingCode;
  GuardedText RecoveryCode;
  std::string DEK;  // the key file's path
  GuardedText Passphrase;
  std::string CloudAPIBaseURL;
  std::string Devstack;
  std::string InventoryFile;
  int64_t StatusPort = 0;
  bool Docker = false;
  std::string HalvexRegistryURL;
  std::string PrivateRegistryURL;
  std::map<std::string, std::string> ProxyValues;
  bool UseBundle = false;
};

struct OsInformation {
  std::string Distribution;
  double Version = 0;
  std::string Architecture;
};

struct InstallInfo {
  std::string LogDir;
  std::string InstallDir;
  int64_t Version = 0;
};

struct HSMConfiguration {
  std::string PartitionLabel;
  std::string PartitionSerialNumber;
  GuardedText Pin;
  std::string ClientPath;
  std::string LibPath;
  std::string ConfigFile;

  // True when both a partition label and a PIN are present.
  bool IsConfigured() const { return !PartitionLabel.empty() && !Pin.empty(); }
};

// All settings of one run, in seven sections.
struct Configuration {
  SettingConfiguration Setting;
  LogConfiguration Log;
  KubernetesConfiguration Kubernetes;
  BrevConfiguration Brev;
  OsInformation OsInfo;
  ::brev::InstallInfo InstallInfo;
  HSMConfiguration HSM;
};

// The process-wide configuration record: zero until the prologue fills it.
Configuration& Config();

}  // namespace brev

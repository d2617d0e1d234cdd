#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "bootstrap/bootstrap_application.h"
#include "common/error.h"
#include "common/services.h"
#include "preflight/preflight_service.h"

namespace brev {

// The flow that install, recover and uninstall share: a prologue that takes
// the single-instance lock and prepares the host, the cluster's
// installation or removal, and the closing report.
class AppService {
 public:
  virtual ~AppService() = default;
  // `commandName` is "install", "recover" or "uninstall"; `probes` is the
  // host-probe service of install and recover (null for uninstall). On
  // success the single-instance lock stays held and the caller releases
  // it; on failure it has been released.
  virtual Result<void> InitApp(const std::string& commandName, PreflightService* probes) = 0;
  // Installs k3s and the appliance through a new OS worker.
  virtual Result<void> PerformInstallation(const std::string& distribution) = 0;
  // Removes k3s through a new OS worker, then the installation directory,
  // the /etc/rancher link and the installation record.
  virtual Result<void> PerformUninstallation(const std::string& distribution) = 0;
  // Completes the progress bar and reports success.
  virtual Result<void> TerminateApp(const std::string& commandName) = 0;
};

// The bootstrap application's entry points, replaceable one by one so that
// the flow can be tried without a cloud service or a cluster.
struct BootstrapEntryPoints {
  std::function<Result<std::string>(PairingKind, DevelopmentMode, const std::string&,
                                    const std::string&, std::string_view)>
      getObjects = GetBootstrapObjects;
  std::function<Result<std::size_t>(const std::string&)> countObjects = GetBootstrapObjectsCount;
  std::function<Result<void>(const std::string&, const std::string&, const std::string&)>
      bootstrap = BootstrapBrevinode;
};

class DefaultAppService : public AppService {
 public:
  Result<void> InitApp(const std::string& commandName, PreflightService* probes) override;
  Result<void> PerformInstallation(const std::string& distribution) override;
  Result<void> PerformUninstallation(const std::string& distribution) override;
  Result<void> TerminateApp(const std::string& commandName) override;

  BootstrapEntryPoints bootstrap;

 private:
  Result<void> initApp(const std::string& commandName, PreflightService* probes);
  Result<void> obtainBootstrapObjects(const std::string& commandName);
};

template <>
struct DefaultService<AppService> {
  static std::unique_ptr<AppService> Make() { return std::make_unique<DefaultAppService>(); }
};

// Runs the preflight catalogue while the spinner turns and judges it: all
// passed goes on; warnings, or failures with Setting.ForceProceed, ask the
// operator whether to continue (answered yes at once when `silent` or
// ForceProceed); failures without ForceProceed abort.
Result<void> checkSystemPreflight(PreflightService& probes, bool silent);

// For k3s: refuses an install over an existing k3s (unless
// Setting.ForceProceed) and an uninstall without one; recover is never
// refused.
Result<void> checkExistingInstallation(const std::string& commandName,
                                       const std::string& distribution);

// The objects without those of the serverless add-on, which a bundle does
// not carry: an object stays when its metadata is an object, its namespace
// is not "knative-serving" and its name does not contain "knative". The
// members of each kept object come out in sorted key order.
Result<std::string> filterOutKNativeObjects(const std::string& objects);

}  // namespace brev

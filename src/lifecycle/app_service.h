#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <optional>

#include "bootstrap/bootstrap_application.h"
#include "common/error.h"
#include "common/services.h"
#include "k3s/k3s_artifacts.h"
#include "lifecycle/kept_answer.h"
#include "lifecycle/next_step.h"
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
  // Installs k3s (unless this installation's own k3s already runs) through
  // a new OS worker and bootstraps the appliance into it.
  virtual Result<void> PerformInstallation(const std::string& distribution) = 0;
  // Removes k3s through a new OS worker (for a half-done installation only
  // when that installation installed it), then the scanner directory, the
  // installation directory, the /etc/rancher link, the kept answer and,
  // for a half-done installation, the installation record.
  virtual Result<void> PerformUninstallation(const std::string& distribution) = 0;
  // Completes the progress bar and reports success; an install or recover
  // drops its kept answer, as there is nothing left to resume.
  virtual Result<void> TerminateApp(const std::string& commandName) = 0;
};

// The bootstrap application's entry points, replaceable one by one so that
// the flow can be tried without a cloud service or a cluster.
struct BootstrapEntryPoints {
  std::function<Result<std::string>(PairingKind, DevelopmentMode, const std::string&,
                                    const std::string&, std::string_view)>
      getObjects = GetBootstrapObjects;
  std::function<Result<std::size_t>(const BootstrapObjects&)> countObjects = CountBootstrapObjects;
  std::function<Result<void>(const std::string&, BootstrapObjects&, const std::string&)> bootstrap =
      [](const std::string& kubeconfig, BootstrapObjects& objects, const std::string& imageRef) {
        return BootstrapBrevinode(kubeconfig, objects, imageRef);
      };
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
  Result<void> loadKeptAnswer(const std::string& commandName);
  Result<void> obtainBootstrapObjects(const std::string& commandName);
  Result<void> keepAnswer();
  Result<InstalledCluster> installK3s();

  // The installation's one copy of the cloud's answer, from pairing (or
  // the kept answer of an earlier attempt) to the bootstrap.
  KeptAnswer answer_;
  bool resuming_ = false;
  CodeState codeState_ = CodeState::NotSent;
  std::string commandName_;
  // What the k3s installation needs, fetched before the code is spent.
  std::optional<K3sArtifacts> artifacts_;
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

// Whether the host holds the unfinished installation of an earlier run.
enum class Unfinished { No, Yes };

// For k3s: refuses an install over an existing k3s (unless
// Setting.ForceProceed, or the host's k3s belongs to its own unfinished
// installation) and an uninstall when nothing of an installation is there
// (neither k3s nor an unfinished installation); recover is never refused.
Result<void> checkExistingInstallation(const std::string& commandName,
                                       const std::string& distribution,
                                       Unfinished unfinished = Unfinished::No);

}  // namespace brev

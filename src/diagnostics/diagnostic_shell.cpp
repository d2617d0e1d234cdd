#include "diagnostics/diagnostic_shell.h"

#include <unistd.h>

#include "config/configuration.h"
#include "diagnostics/diagnostic_tools.h"
#include "diagnostics/shell_terminal.h"
#include "kube/kube_client_factory.h"
#include "log/logger.h"
#include "term/cursor.h"

namespace brev {
namespace {

Result<std::shared_ptr<KubeClient>> connect() {
  if (Config().Setting.ClientSet) return Config().Setting.ClientSet;
  auto client = GetKubeClientFactory().NewKubeClientFromClientSet(nullptr);
  if (!client) {
    CurrentLogger().Debugf("Error creating kubeClient: {}", client.error().message());
    return Fail("unable to connect to Brevinode");
  }
  return *client;
}

// Removes the tools when the run leaves its scope, whichever way.
class ToolsStopper {
 public:
  explicit ToolsStopper(KubeClient& client) : client_(client) {}
  ~ToolsStopper() {
    CurrentLogger().Infof("stopping {}", kDiagnosticToolsName);
    if (auto stopped = stopDiagnosticTools(client_, kSupportNamespace); !stopped) {
      CurrentLogger().Errorf("unable to stop {}: {}", kDiagnosticToolsName,
                             stopped.error().message());
    }
  }
  ToolsStopper(const ToolsStopper&) = delete;
  ToolsStopper& operator=(const ToolsStopper&) = delete;

 private:
  KubeClient& client_;
};

}  // namespace

Result<void> RunDiagnosticShell() {
  const Configuration& config = Config();
  std::shared_ptr<KubeClient> client = BREV_TRY(connect());

  Context startCtx = Context::WithTimeout(Context::Background(),
                                          std::chrono::seconds(config.Setting.TimeoutSeconds));
  ResetTools reset = config.Setting.Reset ? ResetTools::Yes : ResetTools::No;
  std::string pod = BREV_TRY(StartDiagnosticTools(startCtx, *client, config.Setting.Image, reset));

  // From here on the exit steps always run, in reverse order of these
  // objects: terminal restored, tools removed, signal handling given back.
  // The session comes first so that a signal during the removal cannot cut
  // it short.
  auto session = ShellSession::Start(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  ToolsStopper stopper(*client);
  if (!session) return Fail(session.error());

  CurrentLogger().Info("retrieving a shell to the running container..");
  Services::Get<Cursor>().RestoreCursorToEnding(config.Setting.Silent);

  std::unique_ptr<RawTerminal> raw = BREV_TRY(RawTerminal::Enter(STDIN_FILENO));
  auto shell =
      client->PodExecCommand((*session)->Done(), {"/bin/bash"}, pod, kSupportNamespace,
                             &(*session)->Input(), (*session)->Output(), (*session)->Errors());
  (*session)->End();
  raw->Restore();
  return shell;
}

}  // namespace brev

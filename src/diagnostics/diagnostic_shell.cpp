#include "diagnostics/diagnostic_shell.h"

#include <string.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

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

HeldLogLines::HeldLogLines() : target_(SharedCurrentLogger()) {
  // A shared_ptr to this object that does not own it: the object lives on
  // the caller's stack and puts the real logger back before it goes.
  SetLogger(std::shared_ptr<Logger>(std::shared_ptr<Logger>(), this));
}

HeldLogLines::~HeldLogLines() { Release(); }

void HeldLogLines::Log(LogLevel level, std::string_view message) {
  std::lock_guard lock(mutex_);
  if (released_) {
    target_->Log(level, message);
    return;
  }
  held_.emplace_back(level, std::string(message));
}

std::FILE* HeldLogLines::GetLogFileHandler() { return target_->GetLogFileHandler(); }

void HeldLogLines::Release() {
  std::vector<std::pair<LogLevel, std::string>> lines;
  {
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    lines.swap(held_);
  }
  SetLogger(target_);
  for (const auto& [level, message] : lines) target_->Log(level, message);
}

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
  Result<void> shell;
  {
    // In raw mode a line feed no longer returns the cursor: log lines wait
    // until the terminal is restored.
    HeldLogLines held;
    shell =
        client->PodExecCommand((*session)->Done(), {"/bin/bash"}, pod, kSupportNamespace,
                               &(*session)->Input(), (*session)->Output(), (*session)->Errors());
    (*session)->End();
    raw->Restore();
  }
  if (int signo = (*session)->Signal(); signo != 0) {
    // The exit steps still run (terminal, namespace); the run did not
    // succeed, and whoever sent the signal must be able to tell.
    return Failf("the shell session was ended by signal {} ({})", signo, ::strsignal(signo));
  }
  return shell;
}

}  // namespace brev

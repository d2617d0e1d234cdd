/*
 * Assembles the logger from the configuration: it prepares the log file, then collects the
 * terminal, file and system-log hooks, in the order hookLogger will call them. A failure at any
 * step ends the build without a logger.
 */
#include <fcntl.h>

#include "config/configuration.h"
#include "log/hook_service.h"
#include "log/log_factory.h"
#include "log/log_utils.h"
#include "log/terminal_hook.h"

namespace brev {
namespace {

// The log file holds command lines and host details, so nobody needs to
// execute it; read access follows the directory's 0755.
constexpr mode_t kLogFileMode = 0644;

Result<std::shared_ptr<Logger>> initLog(const Configuration& config, const LogOutputs& outputs) {
  const LogConfiguration& log = config.Log;
  // Has to happen before the file hook is made, because that opens the path with O_TRUNC and
  // empties what is there.
  if (!log.Path.empty()) {
    BREV_CHECK(Services::Get<LogUtils>().SetupLogFile(
        LogOptions{log.Name, log.Directory, log.Path, log.Count}));
  }

  std::vector<std::unique_ptr<LogHook>> hooks;
  // Silent removes only the terminal output; the file and the system log still receive entries.
  if (!config.Setting.Silent) hooks.push_back(std::make_unique<TerminalHook>(outputs.Stdout));

  std::FILE* logFile = nullptr;
  if (!log.Path.empty()) {
    auto hook =
        BREV_TRY(NewFileHook(log.Path, O_WRONLY | O_CREAT | O_TRUNC, kLogFileMode, log.Level));
    if (!hook) return Fail("failed to create new file hook");
    // Taken before the hook is moved away. The hook goes on owning the stream, and the logger
    // holds both.
    logFile = hook->File();
    hooks.push_back(std::move(hook));
  }

  if (log.Syslog) {
    auto hook = BREV_TRY(Services::Get<HookService>().NewSyslogHook());
    if (!hook) return Fail("failed to create new syslog hook");
    hooks.push_back(std::move(hook));
  }

  return std::make_shared<hookLogger>(std::move(hooks), logFile, outputs);
}

}  // namespace

Result<std::shared_ptr<Logger>> HookLoggerFactory::Build() { return initLog(Config(), outputs_); }

}  // namespace brev

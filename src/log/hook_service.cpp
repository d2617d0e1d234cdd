/*
 * Creates the file and system-log hooks. The free NewFileHook turns a level name into a level and
 * asks the registered HookService, for which hookService is the default.
 */
#include "log/hook_service.h"

#include <cerrno>

namespace brev {

hookService::hookService(std::string syslogSocket) : syslogSocket_(std::move(syslogSocket)) {}

Result<std::unique_ptr<FileHook>> hookService::NewFileHook(const std::string& path, int flag,
                                                           mode_t chmod, LogLevel level) {
  return FileHook::Open(path, flag, chmod, level);
}

Result<std::unique_ptr<LogHook>> hookService::NewSyslogHook() {
  // The tag is the program's own name, as system log readers expect.
  auto hook = BREV_TRY(SyslogHook::Dial(syslogSocket_, program_invocation_short_name));
  // Hands ownership on as a pointer to the base type, which is what the interface returns.
  return std::unique_ptr<LogHook>(std::move(hook));
}

std::unique_ptr<HookService> DefaultService<HookService>::Make() {
  return std::make_unique<hookService>();
}

// Goes through Services, so a substituted HookService also decides which file hook the logger
// gets.
Result<std::unique_ptr<FileHook>> NewFileHook(const std::string& path, int flag, mode_t chmod,
                                              std::string_view levelName) {
  return Services::Get<HookService>().NewFileHook(path, flag, chmod, ParseLogLevel(levelName));
}

}  // namespace brev

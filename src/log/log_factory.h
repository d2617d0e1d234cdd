#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/services.h"
#include "log/hook_logger.h"
#include "log/logger.h"

namespace brev {

// The registered name of the built-in logger, and the default of the
// store key LOGGER_TYPE.
inline constexpr std::string_view kHookLoggerType = "hook";

// Builds one kind of Logger.
class LogFactoryBuilderInterface {
 public:
  virtual ~LogFactoryBuilderInterface() = default;
  virtual Result<std::shared_ptr<Logger>> Build() = 0;
};

// Builds the hook logger from Config().Log and Config().Setting.Silent:
// rotates the log file when Log.Path is set, then adds the terminal hook
// (unless silent), the file hook (Log.Path, truncated, down to Log.Level)
// and the system-log hook (Log.Syslog), in that order. Any failure is
// returned and no logger is built.
class HookLoggerFactory : public LogFactoryBuilderInterface {
 public:
  explicit HookLoggerFactory(LogOutputs outputs = LogOutputs::Process())
      : outputs_(std::move(outputs)) {}
  Result<std::shared_ptr<Logger>> Build() override;

 private:
  LogOutputs outputs_;
};

// Finds a logger implementation by name.
class LogFactoryService {
 public:
  virtual ~LogFactoryService() = default;
  // The Logger built by the implementation registered as `name`, or
  // "unsupported log factory type".
  virtual Result<std::shared_ptr<Logger>> LoadLogger(const std::string& name) = 0;
};

// Looks names up in the process-wide registry, which holds exactly the
// built-in hook logger.
class logFactoryService : public LogFactoryService {
 public:
  Result<std::shared_ptr<Logger>> LoadLogger(const std::string& name) override;
};

template <>
struct DefaultService<LogFactoryService> {
  static std::unique_ptr<LogFactoryService> Make();
};

// The logger named by the store key LOGGER_TYPE (environment or
// configuration file; "hook" by default), from the process-wide
// LogFactoryService.
Result<std::shared_ptr<Logger>> InitLogger();

}  // namespace brev

#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/services.h"
#include "log/file_hook.h"
#include "log/syslog_hook.h"

namespace brev {

// Makes the logger's file and system-log outputs.
class HookService {
 public:
  virtual ~HookService() = default;
  // The log file at `path`, opened with `flag` and `chmod`, accepting the
  // levels from panic down to `level`.
  virtual Result<std::unique_ptr<FileHook>> NewFileHook(const std::string& path, int flag,
                                                        mode_t chmod, LogLevel level) = 0;
  // A hook connected to the local system log.
  virtual Result<std::unique_ptr<LogHook>> NewSyslogHook() = 0;
};

// The real hooks. The system log socket defaults to /dev/log; tests point
// it elsewhere.
class hookService : public HookService {
 public:
  explicit hookService(std::string syslogSocket = kSyslogSocket);
  Result<std::unique_ptr<FileHook>> NewFileHook(const std::string& path, int flag, mode_t chmod,
                                                LogLevel level) override;
  Result<std::unique_ptr<LogHook>> NewSyslogHook() override;

 private:
  std::string syslogSocket_;
};

template <>
struct DefaultService<HookService> {
  static std::unique_ptr<HookService> Make();
};

// NewFileHook of the process-wide HookService, with the level given by
// name (see ParseLogLevel: an unknown name means debug).
Result<std::unique_ptr<FileHook>> NewFileHook(const std::string& path, int flag, mode_t chmod,
                                              std::string_view levelName);

}  // namespace brev

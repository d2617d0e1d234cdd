/*
 * Holds the process-wide logger in one slot guarded by a mutex. A discarding logger fills the slot
 * until SetLogger replaces it, so callers never have to test for null.
 */
#include <atomic>
#include <mutex>

#include "log/logger.h"

namespace brev {
namespace {

class DiscardLogger : public Logger {
 public:
  void Log(LogLevel, std::string_view) override {}
  std::FILE* GetLogFileHandler() override { return nullptr; }
};

std::mutex& loggerMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Logger>& loggerSlot() {
  static std::shared_ptr<Logger> logger = std::make_shared<DiscardLogger>();
  return logger;
}

}  // namespace

// The lock covers only the lookup, and the reference does not keep the logger alive. Code that may
// still be logging when SetLogger is called should hold the result of SharedCurrentLogger instead.
Logger& CurrentLogger() {
  std::lock_guard lock(loggerMutex());
  return *loggerSlot();
}

std::shared_ptr<Logger> SharedCurrentLogger() {
  std::lock_guard lock(loggerMutex());
  return loggerSlot();
}

void SetLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(loggerMutex());
  // Passing null puts the discarding logger back, which keeps the slot filled.
  loggerSlot() = logger ? std::move(logger) : std::make_shared<DiscardLogger>();
}

}  // namespace brev

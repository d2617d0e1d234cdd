#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

// The one recording logger of the unit tests (every test file links into
// one binary, so a second class of the same name would break the build's
// one-definition rule).
namespace brev::testing {

// Keeps every entry with its level; safe to log to from several threads.
class RecordingLogger : public Logger {
 public:
  struct Entry {
    LogLevel level;
    std::string message;
  };
  void Log(LogLevel level, std::string_view message) override {
    std::lock_guard lock(mutex);
    entries.push_back({level, std::string(message)});
  }
  std::FILE* GetLogFileHandler() override { return nullptr; }

  bool Has(LogLevel level, const std::string& message) {
    std::lock_guard lock(mutex);
    for (const Entry& e : entries) {
      if (e.level == level && e.message == message) return true;
    }
    return false;
  }
  // Every message, one a line, for a failure's explanation.
  std::string All() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const Entry& e : entries) out += e.message + "\n";
    return out;
  }
  std::vector<std::string> Messages(LogLevel level) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const Entry& e : entries) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }

  std::mutex mutex;
  std::vector<Entry> entries;
};

// Makes a RecordingLogger the process-wide logger for one test.
class ScopedRecordingLogger {
 public:
  ScopedRecordingLogger() : logger_(std::make_shared<RecordingLogger>()) { SetLogger(logger_); }
  ~ScopedRecordingLogger() { SetLogger(nullptr); }
  RecordingLogger& operator*() { return *logger_; }
  RecordingLogger* operator->() { return logger_.get(); }
  std::shared_ptr<RecordingLogger> shared() { return logger_; }

 private:
  std::shared_ptr<RecordingLogger> logger_;
};

}  // namespace brev::testing

#pragma once

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace brev {

// From most to least severe.
enum class LogLevel { Panic, Fatal, Error, Warning, Info, Debug, Trace };

// The levelled logging interface. The plain operations join their values
// the way the operator expects from "Info(a, b)": a space only between two
// adjacent values of which neither is text. The ...f operations take a
// {fmt} format.
class Logger {
 public:
  virtual ~Logger() = default;

  // Hands one entry to every output that accepts `level`.
  virtual void Log(LogLevel level, std::string_view message) = 0;
  // The open log file, or nullptr when file logging is off.
  virtual std::FILE* GetLogFileHandler() = 0;

  template <class... A>
  void Debug(const A&... values) {
    Log(LogLevel::Debug, Join(values...));
  }
  template <class... A>
  void Info(const A&... values) {
    Log(LogLevel::Info, Join(values...));
  }
  template <class... A>
  void Warn(const A&... values) {
    Log(LogLevel::Warning, Join(values...));
  }
  template <class... A>
  void Error(const A&... values) {
    Log(LogLevel::Error, Join(values...));
  }

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    Log(LogLevel::Debug, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    Log(LogLevel::Info, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    Log(LogLevel::Warning, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    Log(LogLevel::Error, fmt::format(f, std::forward<A>(a)...));
  }

  // Joins values: a space goes between two adjacent values only when
  // neither is text.
  template <class... A>
  static std::string Join(const A&... values) {
    std::string out;
    bool previousWasText = true;
    bool first = true;
    (appendValue(out, values, first, previousWasText), ...);
    return out;
  }

 private:
  template <class T>
  static constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;

  template <class T>
  static void appendValue(std::string& out, const T& value, bool& first, bool& previousWasText) {
    bool text = isText<T>;
    if (!first && !text && !previousWasText) out += ' ';
    if constexpr (isText<T>) {
      out += std::string_view(value);
    } else {
      out += fmt::format("{}", value);
    }
    first = false;
    previousWasText = text;
  }
};

// The process-wide logger, set by the command's prologue. Before that (and
// in tests that set none) it is a logger that discards everything.
Logger& CurrentLogger();
void SetLogger(std::shared_ptr<Logger> logger);
// The process-wide logger itself, for a caller that puts another in front
// of it for a while and then puts it back.
std::shared_ptr<Logger> SharedCurrentLogger();

}  // namespace brev

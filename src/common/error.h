#pragma once

#include <any>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace brev {

// An error value: a message of its own and an optional cause. message()
// gives the full text, byte for byte as the operator sees it; cause() keeps
// the wrapped error inspectable (for instance to tell "not found" apart).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // Wraps `cause` with a context format whose "{}" receives the cause's
  // text, as in Wrap("failed to init logger: {}", err). A context that is
  // not a valid format is kept as written, followed by ": " and the cause.
  static Error Wrap(std::string_view format, const Error& cause);

  // The full text, with any wrapped cause already rendered into it.
  const std::string& message() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const;

  // True when this error or any cause in its chain carries `kind`.
  bool Is(std::string_view kind) const;

  // A machine-readable tag, e.g. the Kubernetes reason "NotFound" or
  // "ENOENT"; empty when none applies.
  const std::string& kind() const { return kind_; }
  Error& WithKind(std::string kind) {
    kind_ = std::move(kind);
    return *this;
  }

  // A value attached for callers that need more than the text, such as the
  // output a program printed before it failed.
  template <class T>
  Error& WithDetail(T value) {
    detail_ = std::make_shared<const std::any>(std::move(value));
    return *this;
  }
  // The detail of type T on this error or the nearest cause that has one;
  // null when none does.
  template <class T>
  const T* Detail() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (const T* found = e->detail_ ? std::any_cast<T>(e->detail_.get()) : nullptr) return found;
    }
    return nullptr;
  }

 private:
  std::string text_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> detail_;
};

template <class T>
using Result = tl::expected<T, Error>;

// The error side of a Result, for `return Fail("...")`.
inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

template <class... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(fmt::format(format, std::forward<Args>(args)...));
}

// Returns the wrapped cause as a failed Result.
inline tl::unexpected<Error> FailWrap(std::string_view format, const Error& cause) {
  return Fail(Error::Wrap(format, cause));
}

// An error from errno, with the system's own text ("open /x: No such file
// or directory"); its kind is the errno name for ENOENT and EACCES.
Error SystemError(std::string_view operation, std::string_view path, int errnum);

}  // namespace brev

// Evaluates a Result-returning expression; returns its error from the
// enclosing function, otherwise yields its value.
// (A GNU statement expression: g++ and clang both take it.)
#define BREV_TRY(expr)                                                        \
  __extension__({                                                             \
    auto brev_try_result_ = (expr);                                           \
    if (!brev_try_result_) return ::tl::unexpected(brev_try_result_.error()); \
    std::move(*brev_try_result_);                                             \
  })

// As BREV_TRY, for a Result<void>.
#define BREV_CHECK(expr)                                                          \
  do {                                                                            \
    auto brev_check_result_ = (expr);                                             \
    if (!brev_check_result_) return ::tl::unexpected(brev_check_result_.error()); \
  } while (false)

#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace brev {

Error Error::Wrap(std::string_view format, const Error& cause) {
  std::string text;
  try {
    text = fmt::format(fmt::runtime(format), cause.message());
  } catch (const fmt::format_error&) {
    // A context built from outside text (a path, an address) may hold a
    // stray brace; the cause must still reach the operator.
    text = fmt::format("{}: {}", format, cause.message());
  }
  Error wrapped(std::move(text));
  wrapped.cause_ = std::make_shared<const Error>(cause);
  return wrapped;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

bool Error::Is(std::string_view kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error SystemError(std::string_view operation, std::string_view path, int errnum) {
  std::string text = path.empty()
                         ? fmt::format("{}: {}", operation, std::strerror(errnum))
                         : fmt::format("{} {}: {}", operation, path, std::strerror(errnum));
  Error err(std::move(text));
  if (errnum == ENOENT) err.WithKind("ENOENT");
  if (errnum == EACCES) err.WithKind("EACCES");
  return err;
}

}  // namespace brev

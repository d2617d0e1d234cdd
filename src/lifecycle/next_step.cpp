/*
 * Extends the error of a failed install or recover with advice for the operator. The code's state
 * selects the advice, the command name selects the wording, and the log path follows if one is
 * set. The added text is escaped into a format string whose one placeholder takes the cause.
 */
#include "lifecycle/next_step.h"

#include <filesystem>

#include <fmt/format.h>

#include "config/configuration.h"

namespace brev {
namespace {

std::string nextStep(const std::string& commandName, CodeState state) {
  // Any name other than "recover" gets the pairing code wording.
  const char* code = commandName == "recover" ? "recovery code" : "pairing code";
  switch (state) {
    case CodeState::NotSent:
      return fmt::format(
          "Nothing was sent to the cloud: the {} has not been used. Correct the cause above and "
          "run the command again.",
          code);
    case CodeState::Refused:
      return fmt::format(
          "The cloud did not hand out the Brevinode for this {}; nothing was installed.", code);
    case CodeState::Spent:
      return fmt::format(
          "The {} has been used; run the same command again to resume (no new {} is needed), or "
          "run 'brevctl uninstall --force' to remove what was installed.",
          code, code);
  }
  return "";
}

}  // namespace

Error WithNextStep(const Error& cause, const std::string& commandName, CodeState state) {
  std::string after = "\n" + nextStep(commandName, state);
  const std::string& logPath = Config().Log.Path;
  if (!logPath.empty()) {
    std::error_code ec;
    // The overload with an error code does not throw; if it fails, the path is shown as
    // configured.
    std::string full = std::filesystem::absolute(logPath, ec).string();
    after += "\nThe log of this run is " + (ec ? logPath : full);
  }
  // The cause's text comes first, unchanged; what follows is no format.
  std::string format = "{}";
  // Doubling the braces keeps them literal: a log path /tmp/{a} enters the format as /tmp/{{a}}
  // and is printed as /tmp/{a}.
  for (char c : after) {
    format += c;
    if (c == '{' || c == '}') format += c;
  }
  return Error::Wrap(format, cause);
}

}  // namespace brev

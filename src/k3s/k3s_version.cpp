#include <optional>
#include <regex>

#include "host/exec_task.h"
#include "k3s/k3s_download.h"
#include "k3s/k3s_maintenance.h"
#include "k3s/shell_word.h"
#include "log/logger.h"

namespace brev {

Result<std::string> GetK3sVersion(ExecOperator& op, const std::string& root) {
  std::string binDir = BREV_TRY(RunningK3sDir(root));
  std::string output;
  std::optional<Error> failed;
  auto result =
      op.Executep({ShellWord(binDir + "/k3s") + " --version", "Getting latest k3s version", true});
  if (result) {
    output = result->StdOut;
  } else {
    CurrentLogger().Debugf("error getting latest Brevinode cluster version (k3s): error: {}",
                           result.error().message());
    // k3s may print its version and still exit non-zero (a broken data
    // directory, say); the version line is what matters here.
    if (const CommandRes* printed = FailedCommandResult(result.error())) output = printed->StdOut;
    failed = result.error();
  }
  static const std::regex versionPattern(R"(k3s version ([A-Za-z0-9_.]+))");
  std::smatch match;
  if (!std::regex_search(output, match, versionPattern)) {
    return Fail("error getting latest Brevinode cluster version (k3s)");
  }
  // A version read from a k3s that failed is given with that failure: the
  // caller decides whether the version alone is enough.
  if (failed) {
    return Fail(Error::Wrap(fmt::format("k3s reported version {} but failed: {{}}", match[1].str()),
                            *failed)
                    .WithDetail(match[1].str()));
  }
  return match[1].str();
}

}  // namespace brev

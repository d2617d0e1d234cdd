#include "host/system_operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <vector>

#include "common/strings.h"
#include "host/command_runner.h"

namespace brev {
namespace {

Result<int> parseInt(const std::string& text) {
  int value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc::result_out_of_range)
    return Failf("parsing \"{}\": value out of range", text);
  if (ec != std::errc() || ptr != end) return Failf("parsing \"{}\": invalid syntax", text);
  return value;
}

class DefaultSystemOperations : public SystemOperations {
 public:
  Result<void> ChangeConfigDirectory(const std::string& path, mode_t mode, int uid,
                                     int gid) override {
    if (chmod(path.c_str(), mode) != 0) {
      return FailWrap("changing permissions: {}", SystemError("chmod", path, errno));
    }
    if (chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
      return FailWrap("changing ownership: {}", SystemError("chown", path, errno));
    }
    return {};
  }

  Result<int> GetPIDByKeyword(const std::string& keyword) override {
    std::string listing = BREV_TRY(Services::Get<CommandRunner>().Output({}, {"ps", "-aef"}));
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(keyword) == std::string::npos || line.find("grep") != std::string::npos)
        continue;
      std::vector<std::string> parts = Fields(line);
      if (parts.size() < 2) continue;
      return parseInt(parts[1]);
    }
    return Fail("process not found");
  }

  Result<ProcessOwner> GetProcessUIDGID(int pid) override {
    std::string output = BREV_TRY(Services::Get<CommandRunner>().Output(
        {}, {"ps", "-o", "uid=", "-o", "gid=", "-p", std::to_string(pid)}));
    size_t newline = output.find('\n');
    if (newline == std::string::npos) return Fail("unexpected output");
    std::vector<std::string> parts = Fields(output.substr(0, newline));
    if (parts.size() < 2) return Fail("unexpected output format");
    ProcessOwner owner;
    owner.uid = BREV_TRY(parseInt(parts[0]));
    owner.gid = BREV_TRY(parseInt(parts[1]));
    return owner;
  }
};

}  // namespace

std::unique_ptr<SystemOperations> DefaultService<SystemOperations>::Make() {
  return std::make_unique<DefaultSystemOperations>();
}

}  // namespace brev

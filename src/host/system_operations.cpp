/*
 * Finds a process that runs inside a pod, reports a process's owner, and sets a path's mode and
 * ownership. The process queries run ps through the shared CommandRunner and pick columns out of
 * its text. The search then confirms each candidate by its cgroup file below procRoot_, which is
 * the object's only state and does not affect ps. The cgroup test itself works on plain text,
 * apart from any file access.
 */
#include "host/system_operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <vector>

#include "common/regular_file.h"
#include "common/strings.h"
#include "host/command_runner.h"

namespace brev {
namespace {

// Accepts a decimal number only if it fills the whole text. from_chars takes no plus sign, so a
// leading one is stepped over: "+5" gives 5, while "" and "5x" are invalid syntax.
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
  explicit DefaultSystemOperations(std::string procRoot) : procRoot_(std::move(procRoot)) {}

  Result<void> ChangeConfigDirectory(const std::string& path, mode_t mode, int uid,
                                     int gid) override {
    if (chmod(path.c_str(), mode) != 0) {
      return FailWrap("changing permissions: {}", SystemError("chmod", path, errno));
    }
    // The new mode is already in place here and stays if chown fails. An id of -1 converts to the
    // value that chown takes as "leave unchanged".
    if (chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
      return FailWrap("changing ownership: {}", SystemError("chown", path, errno));
    }
    return {};
  }

  Result<int> GetPIDByKeyword(const std::string& keyword) override {
    std::string listing = BREV_TRY(Services::Get<CommandRunner>().Output({}, {"ps", "-aef"}));
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      // A grep for the keyword carries the keyword in its own command line, hence the second test.
      if (line.find(keyword) == std::string::npos || line.find("grep") != std::string::npos)
        continue;
      std::vector<std::string> parts = Fields(line);
      if (parts.size() < 2) continue;
      // The second column of "ps -aef" is the process id. A matching line with something else
      // there ends the search with an error instead of being passed over.
      int pid = BREV_TRY(parseInt(parts[1]));
      if (runsInAPod(pid)) return pid;
    }
    return Failf(
        "process not found: no process named \"{}\" runs in the cluster's containers (its "
        "cgroup must be a pod's); a process of that name outside them is not trusted",
        keyword);
  }

  Result<ProcessOwner> GetProcessUIDGID(int pid) override {
    // The "=" after each column name leaves its heading empty, so ps prints no header and the
    // first line is already the data, such as "1000 1000".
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

 private:
  // A process that is gone or unreadable is not the one looked for.
  bool runsInAPod(int pid) const {
    auto text = ReadRegularFile(procRoot_ + "/" + std::to_string(pid) + "/cgroup", 1 << 20);
    return text && CgroupIsAPod(*text);
  }

  std::string procRoot_;
};

}  // namespace

bool CgroupIsAPod(std::string_view cgroupText) {
  for (const std::string& line : Split(cgroupText, '\n')) {
    // "hierarchy-ID:controllers:path"
    auto first = line.find(':');
    auto second = first == std::string::npos ? first : line.find(':', first + 1);
    // In "0::/kubepods.slice/x" the colons are at 1 and 2, and the path starts at 3. A line with
    // fewer than two colons has no path to judge.
    if (second == std::string::npos) continue;
    // The runtime's hierarchy sits at the top; a user with a delegated
    // subtree can name a group "kubepods" below their own slice.
    for (const std::string& part : Split(std::string_view(line).substr(second + 1), '/')) {
      // The leading slash yields an empty first part. Only the first part with text decides:
      // "/user.slice/kubepods" is turned down at "user.slice", and the next line is tried.
      if (part.empty()) continue;
      if (HasPrefix(part, "kubepods")) return true;
      break;
    }
  }
  return false;
}

std::unique_ptr<SystemOperations> MakeSystemOperations(const std::string& procRoot) {
  return std::make_unique<DefaultSystemOperations>(procRoot);
}

std::unique_ptr<SystemOperations> DefaultService<SystemOperations>::Make() {
  return MakeSystemOperations("/proc");
}

}  // namespace brev

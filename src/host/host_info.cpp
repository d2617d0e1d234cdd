/*
 * Answers questions about the host: operating system, memory, processors and the free space behind
 * a directory. The raw facts come from the process-wide HostInfoSource, and the code here parses
 * them, checks their ranges and combines them. A disk query goes through listDirectory, picks a
 * partition, and passes it to getPartitionInfo, which measures the mount point and asks
 * getLogicalFilesystemFor for the source name.
 */
#include "host/host_info.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>

#include "common/strings.h"
#include "host/host_info_source.h"
#include "log/logger.h"

namespace brev {
namespace {

// Turns release text into a map. ID="rhel" gives the key ID with the value rhel, while a line
// without "=" is skipped.
std::map<std::string, std::string> releaseValues(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Greedy "(.*)=(.*)": the key runs up to the last "=".
    auto equals = line.rfind('=');
    if (equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    auto begin = value.find_first_not_of('"');
    auto end = value.find_last_not_of('"');
    // A value that is empty or made only of quotes has no other character to find, so it becomes
    // empty instead of using npos as an offset.
    value = begin == std::string::npos ? "" : value.substr(begin, end - begin + 1);
    values[line.substr(0, equals)] = value;
  }
  return values;
}

Result<double> parseVersion(const std::string& text) {
  std::string_view digits = text;
  // A leading plus is a valid number, which from_chars alone would refuse.
  if (!digits.empty() && digits.front() == '+' && digits.size() > 1 && digits[1] != '-') {
    // "+8" is read as 8, while "+-8" keeps its plus and so is refused below.
    digits.remove_prefix(1);
  }
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range)
    return Failf("parsing \"{}\": value out of range", text);
  // The number must use up the whole text: "22.04.1" stops after "22.04" and is refused, as is an
  // empty string.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Failf("parsing \"{}\": invalid syntax", text);
  }
  return value;
}

// Checks that a directory can be opened and read to its end; the entries themselves are not used.
Result<void> listDirectory(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return Fail(SystemError("open", directory, errno));
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // the two apart.
  errno = 0;
  while (::readdir(dir) != nullptr) {
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(SystemError("readdirent", directory, err));
  return {};
}

}  // namespace

Result<OsInformation> GetOsInfo() {
  auto values = releaseValues(Services::Get<HostInfoSource>().ReleaseText());
  OsInformation info;
  info.Distribution = values["ID"];
  std::transform(info.Distribution.begin(), info.Distribution.end(), info.Distribution.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (info.Distribution.empty()) return Fail("failed to get linux os distribution");
  // A missing VERSION_ID is looked up as an empty string, which parseVersion rejects.
  info.Version = BREV_TRY(parseVersion(values["VERSION_ID"]));
  // Only amd64 builds of the appliance exist.
  info.Architecture = "amd64";
  return info;
}

Result<uint64_t> GetSystemMemory() {
  int64_t bytes = BREV_TRY(Services::Get<HostInfoSource>().TotalMemory());
  // Must precede the cast, which would turn -1 into 18446744073709551615.
  if (bytes < 0) return Failf("memory value is negative: {}", bytes);
  return static_cast<uint64_t>(bytes);
}

Result<int32_t> GetSystemCPU() {
  int64_t count = BREV_TRY(Services::Get<HostInfoSource>().ProcessorCount());
  if (count > std::numeric_limits<int32_t>::max())
    return Failf("CPU count {} overflows int32", count);
  return static_cast<int32_t>(count);
}

Result<std::shared_ptr<DiskInfo>> GetFreeSystemDiskspace(const std::string& directory) {
  BREV_CHECK(listDirectory(directory));
  auto partitions = BREV_TRY(Services::Get<HostInfoSource>().PhysicalPartitions());

  // An exact mount point wins wherever it stands in the list: with "/" before "/var", asking for
  // "/var" still picks "/var", whereas "/var/lib" falls through to the prefix search and gets "/".
  auto chosen = std::find_if(partitions.begin(), partitions.end(),
                             [&](const Partition& p) { return p.MountPoint == directory; });
  if (chosen == partitions.end()) {
    // A plain text prefix and the first match, not the longest: "/var"
    // also claims "/variable", and "/" listed first claims everything.
    chosen = std::find_if(partitions.begin(), partitions.end(), [&](const Partition& p) {
      // A mount point longer than `directory` cannot match, as compare then sees only the shorter
      // text.
      return directory.compare(0, p.MountPoint.size(), p.MountPoint) == 0;
    });
  }
  if (chosen == partitions.end()) return Fail("failed to get disk partition information");
  return getPartitionInfo(directory, chosen->Device, chosen->MountPoint, chosen->Fstype,
                          chosen->Opts);
}

Result<std::shared_ptr<DiskInfo>> getPartitionInfo(const std::string& directory,
                                                   const std::string& device,
                                                   const std::string& mountPoint,
                                                   const std::string& /*fstype*/,
                                                   const std::vector<std::string>& /*opts*/) {
  DiskUsage usage = BREV_TRY(Services::Get<HostInfoSource>().Usage(mountPoint));
  std::string source = device;
  // The mount table only refines the name, so failing to find an entry is logged and the device is
  // kept.
  if (auto logical = getLogicalFilesystemFor(mountPoint)) {
    source = *logical;
  } else {
    CurrentLogger().Debug(logical.error().message());
  }
  return std::make_shared<DiskInfo>(DiskInfo{source, usage.Free, directory});
}

Result<std::string> getLogicalFilesystemFor(const std::string& mountPoint) {
  const std::string path = Services::Get<HostInfoSource>().Roots().Proc + "/mounts";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return Fail(SystemError("open", path, errno));

  Result<std::string> found = Fail("failed to found logical filesystem");
  char* line = nullptr;
  std::size_t capacity = 0;
  errno = 0;
  // getline allocates and grows `line` itself and reuses it between rounds, so it is freed once,
  // after the loop.
  while (::getline(&line, &capacity, file) >= 0) {
    std::vector<std::string> fields = Fields(line);
    // Lines with fewer than three fields are passed over, although only the first two are used.
    if (fields.size() > 2 && fields[1] == mountPoint) {
      found = fields[0];
      break;
    }
  }
  // getline fails alike at the end and on a read error. This test has to come before free and
  // fclose, while the stream is valid and errno still belongs to the read.
  if (!found && std::ferror(file)) found = Fail(SystemError("read", path, errno));
  std::free(line);
  if (std::fclose(file) != 0)
    CurrentLogger().Debugf("failed to close {}: {}", path, std::strerror(errno));
  return found;
}

}  // namespace brev

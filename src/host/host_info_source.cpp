/*
 * Gathers facts about a Linux host from text files under two configurable roots and from statvfs.
 * Each query reads its source afresh, and roots_ is the only state they share. The queries on Proc
 * read a whole file, cut it into lines and then into fields, and pass a failed read on to the
 * caller, whereas the release text leaves out what it cannot read. Usage asks the live system
 * about the path it is given, so the roots do not apply to it.
 */
#include "host/host_info_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <sstream>

#include "common/regular_file.h"
#include "common/strings.h"

namespace brev {
namespace {

// The mount table writes space, tab, line feed and backslash as \ooo.
std::string unescapeMountField(const std::string& field) {
  auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The bound keeps all three digits inside the string, so a cut-off escape at the end is copied
    // as it stands. For \040 the sum is 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
        isOctal(field[i + 2]) && isOctal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      // Lands on the last digit; the loop's own increment then leaves the escape.
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string> splitOptions(const std::string& options) {
  std::vector<std::string> out;
  std::istringstream in(options);
  for (std::string option; std::getline(in, option, ',');) out.push_back(option);
  return out;
}

}  // namespace

std::string DefaultHostInfoSource::ReleaseText() {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(roots_.Etc.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name.find("release") != std::string::npos) names.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir gives names in no fixed order, so they are sorted; "issue" is added afterwards to stay
  // last.
  std::sort(names.begin(), names.end());
  names.push_back("issue");

  std::string text;
  for (const auto& name : names) {
    // A directory or an unreadable file simply contributes nothing.
    if (auto content = ReadWholeFile(roots_.Etc + "/" + name)) text += *content;
  }
  return text;
}

Result<int64_t> DefaultHostInfoSource::TotalMemory() {
  const std::string path = roots_.Proc + "/meminfo";
  std::string content = BREV_TRY(ReadWholeFile(path));
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    auto parts = Fields(line.substr(9));
    int64_t value = 0;
    if (parts.empty()) break;
    auto [end, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), value);
    // from_chars stops at the first character that is no digit, so without the test of end a field
    // "12x" would pass as 12.
    if (ec != std::errc() || end != parts[0].data() + parts[0].size()) {
      return Failf("invalid MemTotal in {}: {}", path, parts[0]);
    }
    // The kernel states the size in kibibytes ("kB").
    return parts.size() > 1 && parts[1] == "kB" ? value * 1024 : value;
  }
  return Failf("no MemTotal in {}", path);
}

Result<int64_t> DefaultHostInfoSource::ProcessorCount() {
  std::string content = BREV_TRY(ReadWholeFile(roots_.Proc + "/cpuinfo"));
  std::istringstream in(content);
  int64_t count = 0;
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    // The key is compared whole once its padding is trimmed, so "processor : 0" counts and "model
    // name : x" does not. A file without such lines gives 0, not an error.
    if (colon != std::string::npos &&
        Trim(std::string_view(line).substr(0, colon), " \t") == "processor") {
      ++count;
    }
  }
  return count;
}

Result<std::vector<Partition>> DefaultHostInfoSource::PhysicalPartitions() {
  std::string filesystems = BREV_TRY(ReadWholeFile(roots_.Proc + "/filesystems"));
  // File systems marked "nodev" have no backing device: proc, sysfs, tmpfs
  // and the like. ZFS is physical but registers without a device.
  std::set<std::string> physical{"zfs"};
  std::istringstream types(filesystems);
  for (std::string line; std::getline(types, line);) {
    auto parts = Fields(line);
    // A line "nodev proc" splits into two fields, while a type that needs a device stands alone on
    // its line.
    if (parts.size() == 1) physical.insert(parts[0]);
  }

  std::string mounts = BREV_TRY(ReadWholeFile(roots_.Proc + "/mounts"));
  std::istringstream table(mounts);
  std::vector<Partition> partitions;
  for (std::string line; std::getline(table, line);) {
    auto parts = Fields(line);
    if (parts.size() < 4) continue;
    if (parts[0] == "none" || physical.count(parts[2]) == 0) continue;
    // Unescaping has to follow the split: a space decoded earlier would break one mount point into
    // two fields.
    partitions.push_back(Partition{unescapeMountField(parts[0]), unescapeMountField(parts[1]),
                                   parts[2], splitOptions(parts[3])});
  }
  return partitions;
}

Result<DiskUsage> DefaultHostInfoSource::Usage(const std::string& mountPoint) {
  struct statvfs stat {};
  if (::statvfs(mountPoint.c_str(), &stat) != 0)
    return Fail(SystemError("statvfs", mountPoint, errno));
  DiskUsage usage;
  // Block counts are in units of f_frsize. Widening before the multiplication keeps large disks
  // from wrapping where the count is a 32-bit type: 2000000 blocks of 4096 bytes are 8192000000.
  usage.Total = static_cast<uint64_t>(stat.f_blocks) * stat.f_frsize;
  usage.Free = static_cast<uint64_t>(stat.f_bavail) * stat.f_frsize;
  return usage;
}

std::unique_ptr<HostInfoSource> DefaultService<HostInfoSource>::Make() {
  return std::make_unique<DefaultHostInfoSource>();
}

}  // namespace brev

/*
 * Builds a support archive in a hidden work directory and gives it its final name only once it is
 * complete. CollectSupportBundle drives the run: it makes the WorkDir, arms InterruptCleanup, runs
 * the collectors, sends their data through filterMembers when a limit or time window asks for it,
 * and hands the result to WriteSupportBundle. Spooled logs, filtered copies and the unfinished
 * archive share that one directory, so a single WorkDir::Remove clears them together.
 */
#include "diagnostics/support_bundle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/configuration.h"
#include "diagnostics/cluster_info_collector.h"
#include "diagnostics/container_logs_collector.h"
#include "diagnostics/file_collector.h"
#include "diagnostics/zip_archive.h"
#include "k3s/os_worker.h"
#include "kube/api_client.h"
#include "kube/kube_client_factory.h"
#include "log/logger.h"

namespace brev {
namespace {

namespace fs = std::filesystem;

// A directory of the bundle's own beside the archive (mode 0700): spooled
// logs and the archive in the making live here and nowhere else, so that
// one removal leaves nothing behind, whichever way the run ends.
class WorkDir {
 public:
  // The parent must exist already, since mkdtemp creates only the last component. With the
  // constructor private, an object stands only for a directory that was really made.
  static Result<std::unique_ptr<WorkDir>> Make(const std::string& parent) {
    std::string pattern =
        (parent.empty() ? std::string(".") : parent) + "/.Brevinode-supportbundle-XXXXXX";
    // mkdtemp replaces the six X's in place, so after success `pattern` is the directory's real
    // path.
    if (::mkdtemp(pattern.data()) == nullptr) return Fail(SystemError("create", pattern, errno));
    return std::unique_ptr<WorkDir>(new WorkDir(pattern));
  }
  ~WorkDir() { Remove(); }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& path() const { return path_; }
  // May run more than once, from the watcher thread and from the destructor: removing a path that
  // is already gone does nothing.
  void Remove() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

 private:
  explicit WorkDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Where the signal handler reports; one cleanup at a time.
std::atomic<int> interruptPipe{-1};

// Runs in signal context, so it keeps to an atomic load and write(), which is async-signal-safe,
// and leaves the removal to the watcher thread. The signal travels as one byte: SIGTERM arrives as
// 15.
void onInterrupt(int signo) {
  int saved = errno;
  int fd = interruptPipe.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signo);
    (void)!::write(fd, &byte, 1);
  }
  // The interrupted code may be about to look at errno, so a value changed by write() must not
  // show through.
  errno = saved;
}

// While it exists, SIGINT, SIGTERM and SIGHUP are caught and handed to a
// watcher thread, which removes the work directory and then ends the
// process by that signal as it would have ended anyway: an interrupted
// bundle leaves no partial files. (Caught rather than blocked: programs
// the collectors start get the default dispositions back at exec.)
class InterruptCleanup {
 public:
  explicit InterruptCleanup(WorkDir& dir) : dir_(dir) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;  // no cleanup on signals, the rest still works
    // Stored before the handlers go in, so that the first signal caught already finds a descriptor
    // to write to.
    interruptPipe.store(fds_[1]);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
    watcher_ = std::thread([this] { watch(); });
  }
  // The order matters: the handlers go back first, then the descriptor is withdrawn, then the
  // watcher is stopped and joined, and only then is the pipe closed, so that the watcher never
  // reads a closed or reused descriptor.
  ~InterruptCleanup() {
    // No watcher means that pipe2 failed before any handler was installed, so there is nothing to
    // undo.
    if (!watcher_.joinable()) return;
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    interruptPipe.store(-1);
    // Zero is no signal's number, so watch() can tell this byte from one sent by the handler.
    unsigned char stop = 0;
    (void)!::write(fds_[1], &stop, 1);
    watcher_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

  void watch() {
    for (;;) {
      unsigned char signo = 0;
      ssize_t n = ::read(fds_[0], &signo, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || signo == 0) return;
      // Must come before raise(): the default action ends the process at once, and no destructor
      // would run to remove the directory.
      dir_.Remove();
      std::fprintf(stderr, "\nsupport bundle interrupted; nothing was written\n");
      ::signal(signo, SIG_DFL);
      ::raise(signo);
    }
  }

  WorkDir& dir_;
  int fds_[2] = {-1, -1};
  struct sigaction previous_[3]{};
  std::thread watcher_;
};

// One line per step on a terminal; nothing when output goes elsewhere or
// the run is silent.
ProgressLine terminalProgress() {
  if (Config().Setting.Silent || ::isatty(STDOUT_FILENO) != 1) return nullptr;
  // Held by shared pointer, so that every copy of the returned function locks the same mutex and
  // lines from different threads do not mix.
  auto lock = std::make_shared<std::mutex>();
  return [lock](const std::string& line) {
    std::lock_guard guard(*lock);
    std::fprintf(stdout, "  %s\n", line.c_str());
    std::fflush(stdout);
  };
}

// Collects a filter's output in a file, a block at a time.
class FileSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  // Gathers pieces while they stay below 64 KiB. With 65,000 bytes held and 1,000 arriving, the
  // sum of 66,000 is not below 65,536, so the held bytes are flushed first, which keeps the order,
  // and the 1,000 follow directly.
  void Write(std::string_view text) {
    if (buffer_.size() + text.size() < kBlock) {
      buffer_.append(text);
      return;
    }
    flush();
    write(text);  // large pieces go straight out, without a copy
  }
  // Must be called after the last piece, since no destructor flushes the rest. Only here does a
  // failed write come to light: Write() returns nothing.
  Result<void> Finish() {
    flush();
    if (error_ != 0) return Fail(SystemError("write", "filtered member", error_));
    return {};
  }

 private:
  static constexpr std::size_t kBlock = 1 << 16;

  void flush() {
    write(buffer_);
    buffer_.clear();
  }
  // Goes on after a short write with what is left. The first error stays in `error_` and turns
  // later writes into no-ops, so Finish() reports the original cause.
  void write(std::string_view rest) {
    while (!rest.empty() && error_ == 0) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = errno;
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  int fd_;
  int error_ = 0;
  std::string buffer_;
};

// Opens a file entry's file as the archive writer would: never through a
// symbolic link, and only while it is the regular file the collector saw.
Result<int> openCollected(const CollectorEntry& entry, off_t& size) {
  // O_NONBLOCK keeps the open from hanging when the path has become a FIFO without a writer. On
  // success the caller owns the descriptor.
  int fd = ::open(entry.file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", entry.file, errno));
  struct stat st {};
  // Tests the open descriptor, not the path, so the file cannot be swapped between this check and
  // the reading. An `inode` of 0 skips the identity comparison and leaves only the regular-file
  // test.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (entry.inode != 0 && (st.st_dev != entry.device || st.st_ino != entry.inode))) {
    ::close(fd);
    return Failf("{} changed after it was collected and was not taken", entry.file);
  }
  size = st.st_size;
  return fd;
}

// Passes a file entry through `limits` into a new file at `outPath`; reads
// no further than the size the file had when opened, so a log that keeps
// growing still ends.
Result<CollectorEntry> filterFileEntry(const CollectorEntry& entry, const MemberLimits& limits,
                                       const std::string& outPath, RedactionCounts& counts) {
  off_t size = 0;
  auto in = openCollected(entry, size);
  // A source that cannot be opened is not an error here: the reason becomes the member's text.
  // Later failures do come back as errors, which filterMembers turns into text as well.
  if (!in) return CollectorEntry::Text(in.error().message());
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(*in);
    return Fail(SystemError("create", outPath, errno));
  }
  FileSink sink(out);
  MemberFilter filter(limits, [&sink](std::string_view text) { sink.Write(text); });
  std::string buffer(1 << 16, '\0');
  off_t left = size;
  int readError = 0;
  while (left > 0) {
    // Asks for no more than remains: a file of 100,000 bytes may be read as 65,536 and then
    // 34,464, even if it has grown since. A file that has shrunk returns 0 and ends the loop
    // early.
    ssize_t n = ::read(*in, buffer.data(), std::min<off_t>(left, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readError = errno;
    if (n <= 0) break;
    filter.Write(std::string_view(buffer.data(), static_cast<size_t>(n)));
    left -= n;
  }
  ::close(*in);
  // The filter may hand on its last text only at Finish(), so the sink has to be finished after
  // it.
  filter.Finish();
  auto written = sink.Finish();
  struct stat st {};
  int statResult = ::fstat(out, &st);
  ::close(out);
  if (readError != 0) written = Fail(SystemError("read", entry.file, readError));
  if (!written || statResult != 0) {
    ::unlink(outPath.c_str());
    return Fail(written ? SystemError("stat", outPath, errno) : written.error());
  }
  // Reached only on success, so a member whose copy failed adds nothing to the counts.
  for (std::size_t k = 0; k < kSecretKindCount; ++k) counts[k] += filter.Counts()[k];
  // The new file's identity goes along, so the archive writer can check that it opens this very
  // file.
  return CollectorEntry::File(outPath, st.st_dev, st.st_ino);
}

CollectorEntry filterTextEntry(const CollectorEntry& entry, const MemberLimits& limits,
                               RedactionCounts& counts) {
  std::string out;
  MemberFilter filter(limits, [&out](std::string_view text) { out.append(text); });
  filter.Write(entry.text);
  filter.Finish();
  for (std::size_t k = 0; k < kSecretKindCount; ++k) counts[k] += filter.Counts()[k];
  return CollectorEntry::Text(std::move(out));
}

// Kinds with a count of 0 are left out, so an object without entries means that nothing was
// redacted. Starting from object() makes that case `{}` and not null.
nlohmann::ordered_json countsJSON(const RedactionCounts& counts) {
  nlohmann::ordered_json kinds = nlohmann::ordered_json::object();
  for (std::size_t k = 0; k < kSecretKindCount; ++k) {
    if (counts[k] > 0) kinds[SecretKindName(static_cast<SecretKind>(k))] = counts[k];
  }
  return kinds;
}

// Every member through the limits. Host files alone are filtered by time
// stamp: container logs were asked for the window already, and command
// outputs are the present state. A member that cannot be filtered holds
// why instead of its unfiltered text.
std::vector<std::unique_ptr<Collector>> filterMembers(
    const std::vector<std::unique_ptr<Collector>>& collectors, const BundleOptions& options,
    const std::string& dir, nlohmann::ordered_json& report) {
  std::vector<std::unique_ptr<Collector>> filtered;
  RedactionCounts total{};
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  // Runs on across all collectors, so no two members share an output name; filterFileEntry creates
  // with O_EXCL and would fail on a repeated one.
  int written = 0;
  for (const auto& collector : collectors) {
    MemberLimits limits{options.redaction, options.maxMemberBytes, std::nullopt};
    if (options.since && collector->GetName() == "file") {
      limits.notBefore = std::chrono::system_clock::now() - *options.since;
    }
    CollectorData data;
    for (const auto& [name, entry] : collector->GetData()) {
      RedactionCounts counts{};
      if (entry.file.empty()) {
        data[name] = filterTextEntry(entry, limits, counts);
      } else {
        std::string outPath = dir + "/member-" + std::to_string(++written);
        auto done = filterFileEntry(entry, limits, outPath, counts);
        data[name] = done ? std::move(*done)
                          : CollectorEntry::Text(fmt::format("{} was not taken: {}", entry.file,
                                                             done.error().message()));
      }
      for (std::size_t k = 0; k < kSecretKindCount; ++k) total[k] += counts[k];
      if (auto kinds = countsJSON(counts); !kinds.empty()) {
        members[collector->GetName() + "/" + name] = std::move(kinds);
      }
    }
    // The replacement keeps the collector's name, so filtering does not change where members sit
    // in the archive.
    filtered.push_back(std::make_unique<FixedCollector>(collector->GetName(), std::move(data)));
  }
  std::vector<std::string> kindNames;
  for (std::size_t k = 0; k < kSecretKindCount; ++k) {
    kindNames.emplace_back(SecretKindName(static_cast<SecretKind>(k)));
  }
  report = {{"redacted", options.redaction == Redaction::On},
            {"kinds", kindNames},
            {"total", countsJSON(total)},
            {"members", std::move(members)}};
  return filtered;
}

std::uint64_t totalOf(const nlohmann::ordered_json& counts) {
  std::uint64_t sum = 0;
  for (const auto& [_, n] : counts.items()) sum += n.get<std::uint64_t>();
  return sum;
}

}  // namespace

std::string BundleArchivePath(const std::string& directory,
                              std::chrono::system_clock::time_point when, Redaction redaction) {
  std::string path = SupportBundlePath(directory, when);
  // SupportBundlePath ends in ".zip", so four characters from the end is just before the dot:
  // "x.zip" becomes "x-UNREDACTED.zip".
  if (redaction == Redaction::Off) path.insert(path.size() - 4, "-UNREDACTED");
  return path;
}

Result<std::string> CollectSupportBundle(const BundleOptions& options) {
  Logger& log = CurrentLogger();
  const Configuration& config = Config();

  auto installed = NewOsWorker()->IsK3sInstalled();
  if (!installed || !*installed) {
    log.Warn("we could not find brev installation, this bundle will contain limited information");
  }

  std::string path = BundleArchivePath(config.Setting.SupportBundleDirectory,
                                       std::chrono::system_clock::now(), options.redaction);
  auto work = WorkDir::Make(config.Setting.SupportBundleDirectory);
  if (!work) {
    log.Errorf("Unable to create support bundle: {}", work.error().message());
    return Fail(work.error());
  }
  // Declared after `work` and so destroyed before it: the watcher is joined while the WorkDir it
  // refers to still exists.
  InterruptCleanup cleanup(**work);
  ProgressLine progress = terminalProgress();

  std::vector<std::unique_ptr<Collector>> collectors;
  auto& factory = GetKubeClientFactory();
  // A lambda, so that an early return by BREV_TRY lands in `connected` instead of leaving the
  // whole function; without a client only the container logs are missing.
  auto connected =
      [&]() -> Result<std::pair<std::shared_ptr<ApiClient>, std::shared_ptr<KubeClient>>> {
    RestConfig restConfig = BREV_TRY(factory.BuildConfigFromFlags("", config.Setting.KubeConfig));
    std::shared_ptr<ApiClient> api = BREV_TRY(factory.NewClientsetForConfig(restConfig));
    std::shared_ptr<KubeClient> client = BREV_TRY(factory.NewKubeClientFromClientSet(api));
    return std::make_pair(api, client);
  }();
  if (!connected) {
    log.Debugf("Error creating kubeClient: {}", connected.error().message());
    log.Info("Skipping container logs collection due to kubeClient error");
  } else {
    std::string spool = (*work)->path() + "/logs";
    std::error_code ec;
    fs::create_directory(spool, ec);
    collectors.push_back(std::make_unique<ContainerLogsCollector>(
        connected->second, ApiPodLogStreamer(connected->first, options.since), spool, progress));
  }
  collectors.push_back(std::make_unique<ClusterInfoCollector>(config.InstallInfo.InstallDir,
                                                              options.hostCommandLimit));
  collectors.push_back(std::make_unique<FileCollector>(
      DefaultFileSources(config.InstallInfo.LogDir, config.InstallInfo.InstallDir)));

  CollectAll(collectors, progress);

  // Secrets and sizes are dealt with before anything reaches the archive.
  CollectorData topLevel;
  MemberLimits limits{options.redaction, options.maxMemberBytes, std::nullopt};
  // These limits carry no time bound, because filterMembers sets that for the host files alone; a
  // window given without any other limit therefore needs its own test.
  if (!limits.ChangesNothing() || options.since) {
    if (progress) progress(options.redaction == Redaction::On ? "redacting" : "limiting sizes");
    std::string filteredDir = (*work)->path() + "/filtered";
    std::error_code ec;
    fs::create_directory(filteredDir, ec);
    nlohmann::ordered_json report;
    collectors = filterMembers(collectors, options, filteredDir, report);
    // filterMembers fills the report in either case, but it is dropped when only sizes or times
    // were limited.
    if (options.redaction == Redaction::On) {
      topLevel["redaction-report.json"] = CollectorEntry::Text(report.dump(2) + "\n");
      log.Infof("Redacted {} secrets from the bundle (see redaction-report.json in it)",
                totalOf(report["total"]));
    }
  }
  if (options.redaction == Redaction::Off) {
    log.Warn(
        "Redaction is off: this bundle may hold passwords, tokens and keys; share it with care");
  }
  if (progress) progress("writing " + path);

  std::string inProgress = (*work)->path() + "/bundle.zip";
  auto written = WriteSupportBundle(inProgress, collectors, topLevel);
  // Both names lie under the same parent directory, so the rename is a single step: the final path
  // never shows a half-written archive. An existing file of that name is replaced.
  if (written && ::rename(inProgress.c_str(), path.c_str()) != 0) {
    written = Fail(SystemError("rename", path, errno));
  }
  if (!written) {
    log.Errorf("Unable to create support bundle: {}", written.error().message());
    return Fail(written.error());
  }
  log.Infof("Successfully exported support bundle: {}", path);
  log.Infof("Please upload {} to our Support Portal, when reporting any Brevinode issues", path);
  log.Info("");
  return path;
}

}  // namespace brev

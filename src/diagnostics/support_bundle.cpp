#include "diagnostics/support_bundle.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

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
  static Result<std::unique_ptr<WorkDir>> Make(const std::string& parent) {
    std::string pattern =
        (parent.empty() ? std::string(".") : parent) + "/.Brevinode-supportbundle-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return Fail(SystemError("create", pattern, errno));
    return std::unique_ptr<WorkDir>(new WorkDir(pattern));
  }
  ~WorkDir() { Remove(); }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& path() const { return path_; }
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

void onInterrupt(int signo) {
  int saved = errno;
  int fd = interruptPipe.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signo);
    (void)!::write(fd, &byte, 1);
  }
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
    interruptPipe.store(fds_[1]);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
    watcher_ = std::thread([this] { watch(); });
  }
  ~InterruptCleanup() {
    if (!watcher_.joinable()) return;
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    interruptPipe.store(-1);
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
  auto lock = std::make_shared<std::mutex>();
  return [lock](const std::string& line) {
    std::lock_guard guard(*lock);
    std::fprintf(stdout, "  %s\n", line.c_str());
    std::fflush(stdout);
  };
}

}  // namespace

Result<std::string> CollectSupportBundle() {
  Logger& log = CurrentLogger();
  const Configuration& config = Config();

  auto installed = NewOsWorker()->IsK3sInstalled();
  if (!installed || !*installed) {
    log.Warn("we could not find brev installation, this bundle will contain limited information");
  }

  std::string path =
      SupportBundlePath(config.Setting.SupportBundleDirectory, std::chrono::system_clock::now());
  auto work = WorkDir::Make(config.Setting.SupportBundleDirectory);
  if (!work) {
    log.Errorf("Unable to create support bundle: {}", work.error().message());
    return Fail(work.error());
  }
  InterruptCleanup cleanup(**work);
  ProgressLine progress = terminalProgress();

  std::vector<std::unique_ptr<Collector>> collectors;
  auto& factory = GetKubeClientFactory();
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
        connected->second, ApiPodLogStreamer(connected->first), spool, progress));
  }
  collectors.push_back(
      std::make_unique<ClusterInfoCollector>(config.InstallInfo.InstallDir, HostCommandTimeout()));
  collectors.push_back(std::make_unique<FileCollector>(
      DefaultFileSources(config.InstallInfo.LogDir, config.InstallInfo.InstallDir)));

  CollectAll(collectors, progress);
  if (progress) progress("writing " + path);

  std::string inProgress = (*work)->path() + "/bundle.zip";
  auto written = WriteSupportBundle(inProgress, collectors);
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

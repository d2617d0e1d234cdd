#include "lifecycle/platform_env.h"

#include <filesystem>

#include <fmt/format.h>

#include "cli/build_info.h"
#include "cli/prologue.h"
#include "common/strings.h"
#include "config/configuration.h"
#include "config/install_record.h"
#include "host/command_runner.h"
#include "host/step_display.h"
#include "k3s/k3s_download.h"
#include "log/log_factory.h"
#include "log/logger.h"

namespace brev {
namespace {

// `prefix` followed by the cause's text; the prefix may hold outside text
// (a path), so its braces are no format.
Error wrapAfter(const std::string& prefix, const Error& cause) {
  std::string format;
  for (char c : prefix) {
    format += c;
    if (c == '{' || c == '}') format += c;
  }
  return Error::Wrap(format + "{}", cause);
}

bool installsAppliance(const std::string& commandName) {
  return commandName == "install" || commandName == "recover";
}

bool isDirectoryExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// True when `path` has no entries; otherwise false and the error that
// stops the installation (or the listing's own failure).
Result<bool> isDirectoryEmpty(const std::string& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return Fail(SystemError("open", path, ec.value()));
  if (it == std::filesystem::directory_iterator()) return true;
  return Failf("please check and remove directory {}, which exists and has some contents", path);
}

Result<void> startLogger() {
  auto logger = InitLogger();
  if (!logger) return FailWrap("error encountered initializing logger: {}", logger.error());
  if (!*logger) return Fail("failed to init logger");
  SetLogger(*logger);
  CurrentLogger().Debugf("Version: {}", kBuildVersion);
  CurrentLogger().Debugf("Revision: {}", kBuildRevision);
  LogUnknownConfigKeys();
  return {};
}

// k3s on SELinux hosts needs its policy package; it comes from the maker's
// download site for the host's major release.
Result<void> installSELinuxPackage(double version) {
  Logger& log = CurrentLogger();
  log.Info("Installing required packages");
  log.Debug("Installing k3s-selinux package");
  auto& display = Services::Get<StepDisplay>();
  bool startedHere = display.ActivityStarted();
  auto stopSpinner = [&] {
    if (startedHere) display.ActivityEnded();
  };

  auto& runner = Services::Get<CommandRunner>();
  auto query = runner.Output({}, {"rpm", "-q", "k3s-selinux"});
  if (query) {
    log.Debug("k3s-selinux package already installed");
    stopSpinner();
    return {};
  }
  // The runner drops a failed program's output; its error says why.
  log.Debug(query.error().message());
  std::string package = fmt::format("{}/k3s-selinux-el{}.noarch.rpm", BREVCTL_DOWNLOAD_URL,
                                    static_cast<int>(version));
  auto installed = runner.Output({}, {"yum", "install", "-y", package});
  if (!installed) {
    // What yum printed stays attached to the runner's error.
    const CommandRes* printed = FailedCommandResult(installed.error());
    std::string output = printed == nullptr ? "" : TrimSpace(printed->StdOut);
    Error failed =
        wrapAfter(fmt::format("failed to install k3s-selinux ({}). ", output), installed.error());
    log.Debug(failed.message());
    stopSpinner();
    return Fail(failed);
  }
  log.Debug(*installed);
  stopSpinner();
  return {};
}

// An uninstallation removes the installation directory and, with it, the
// log directory inside it: its own log goes to the working directory's
// "logs" instead, where it survives. True when the log was moved.
bool keepLogOutsideInstallation() {
  Configuration& config = Config();
  const std::string& dir = config.InstallInfo.InstallDir;
  if (dir.empty()) return false;
  std::string logDir = config.Log.Directory;
  if (logDir != dir && !HasPrefix(logDir, dir + "/")) return false;
  config.Log.Directory = PathJoin(config.Setting.SetupDirectory, "logs");
  config.Log.Path = PathJoin(config.Log.Directory, config.Log.Name);
  return true;
}

}  // namespace

LifecyclePaths& HostPaths() {
  static LifecyclePaths paths;
  return paths;
}

Result<void> DefaultPlatformEnvSetup::SetUpPlatformEnv(const std::string& distribution,
                                                       double version,
                                                       const std::string& commandName) {
  return setUpPlatformEnv(distribution, version, commandName);
}

Result<void> setUpPlatformEnv(const std::string& distribution, double version,
                              const std::string& commandName) {
  if (installsAppliance(commandName)) {
    BREV_CHECK(createInstallFile());
    BREV_CHECK(createRequiredDirectories());
    if (!Config().InstallInfo.InstallDir.empty()) BREV_CHECK(cleanupDir());
  } else {
    BREV_CHECK(loadInstallFile());
  }
  bool logMoved = commandName == "uninstall" && keepLogOutsideInstallation();
  // The record is loaded by now, so the log file lies in the installation's
  // log directory.
  BREV_CHECK(startLogger());
  if (logMoved) {
    CurrentLogger().Infof(
        "The log of this uninstallation is {}: the installation directory {} is removed with "
        "the Brevinode",
        Config().Log.Path, Config().InstallInfo.InstallDir);
  }
  if (installsAppliance(commandName) && IsRhelFamily(distribution)) {
    BREV_CHECK(installSELinuxPackage(version));
  }
  return {};
}

Result<void> createRequiredDirectories() {
  BREV_CHECK(createDir(HostPaths().scannerDirectory));
  const InstallInfo& info = Config().InstallInfo;
  if (info.InstallDir.empty()) return {};
  const std::string& dir = info.InstallDir;
  for (const std::string& path : {dir, PathJoin(dir, "bin"), PathJoin(dir, "data"),
                                  PathJoin(PathJoin(dir, "rancher"), "k3s")}) {
    BREV_CHECK(createDir(path));
  }
  // Commands run later by other users write their logs there too; the
  // sticky bit keeps each user's and root's files safe from the others.
  auto opened = Services::Get<CommandRunner>().Run({}, {"chmod", "-R", "a+w", info.LogDir});
  if (opened) opened = Services::Get<CommandRunner>().Run({}, {"chmod", "+t", info.LogDir});
  if (!opened) {
    return Fail(
        wrapAfter(fmt::format("error modifying permissions on log directory {}: ", info.LogDir),
                  opened.error()));
  }
  return {};
}

Result<void> createDir(const std::string& path) {
  auto made = Services::Get<CommandRunner>().Run({}, {"mkdir", "-p", path});
  if (!made) {
    return Fail(
        wrapAfter(fmt::format("error creating install directory {}: ", path), made.error()));
  }
  return {};
}

Result<void> cleanupDir() {
  const std::string& rancher = HostPaths().rancherDirectory;
  if (!isDirectoryExists(rancher)) return {};
  BREV_CHECK(isDirectoryEmpty(rancher));
  return Services::Get<CommandRunner>().Run({}, {"rm", "-rf", rancher});
}

}  // namespace brev

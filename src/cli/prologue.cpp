#include "cli/prologue.h"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>

#include <fmt/format.h>

#include "cli/version.h"
#include "common/curl_library.h"
#include "common/strings.h"
#include "config/config_service.h"
#include "config/config_store.h"
#include "config/configuration.h"
#include "config/install_record.h"
#include "log/log_factory.h"

namespace brev {

void BindFlags(const Command& cmd, std::initializer_list<FlagBinding> bindings) {
  for (const FlagBinding& binding : bindings) {
    std::string flag(binding.flag);
    ConfigStore::Flag bound{
        [&cmd, flag] { return cmd.FlagChanged(flag); },
        [&cmd, flag] { return cmd.FlagValue(flag).value_or(""); },
    };
    if (cmd.IsSecretFlag(flag)) {
      bound.value = [] { return std::string(); };
      bound.secret = [&cmd, flag] { return cmd.SecretFlagValue(flag).value_or(""); };
    }
    Store().BindFlag(binding.key, std::move(bound));
  }
}

Result<void> initCommand(const Command& cmd) {
  // The record's values are overwritten by the configuration below; what
  // remains of loading it is a parse error and the recorded log directory.
  BREV_CHECK(loadInstallFile());

  if (auto loaded = Services::Get<ConfigService>().InitConfig(cmd.Name()); !loaded) {
    std::cout << fmt::format("Failed to initialize config, error: {}\n", loaded.error().message())
              << std::flush;
    return loaded;
  }
  PrintHalvexBrevctlBanner();

  auto logger = InitLogger();
  if (!logger) return FailWrap("failed to init logger: {}", logger.error());
  if (!*logger) return Fail("failed to init logger");
  SetLogger(*logger);
  LogBuildVersion();
  LogUnknownConfigKeys();
  return {};
}

void LogUnknownConfigKeys() {
  // Reported only now: nothing logs before the logger is set up.
  for (const std::string& warning : UnknownConfigKeyWarnings()) CurrentLogger().Warn(warning);
}

void LogBuildVersion() {
  // GetVersion and GetBuild already carry their "Version: " and
  // "Revision: " labels.
  CurrentLogger().Debug(GetVersion());
  CurrentLogger().Debug(GetBuild());
}

Result<void> validateCommandArgs(const Command& cmd) {
  std::string dek = BREV_TRY(cmd.FlagValue("dek"));
  bool passphrase = !BREV_TRY(cmd.SecretFlagValue("passphrase")).empty();
  if (dek.empty()) {
    if (!passphrase) return {};
    return Fail("dek file is not provided");
  }
  struct stat info {};
  if (stat(dek.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return Fail(Error(fmt::format("stat {}: no such file or directory", dek)).WithKind("ENOENT"));
    }
    return {};  // other lookup failures surface when the file is read
  }
  // Looked up, never opened: opening a FIFO would block. A device or FIFO
  // is refused here, before the lock is taken, as the reader would.
  if (S_ISDIR(info.st_mode)) return {};  // the reader names it as a directory
  if (!S_ISREG(info.st_mode)) return Failf("read {}: not a regular file", dek);
  return {};
}

Result<void> ensureHTTPSForAPIURL(const Command& cmd) {
  std::string url = cmd.FlagValue("api-url").value_or("");
  if (url.empty()) return {};
  bool valid = false;
  if (HasPrefix(url, "https://")) {
    const CurlLibrary& curl = *BREV_TRY(LoadCurl());
    CURLU* parsed = curl.urlNew();
    valid = parsed != nullptr && curl.urlSet(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl.urlCleanup(parsed);
  }
  if (!valid) return Fail("Invalid API URL format, must start with https://");
  return {};
}

CLI::Option* AddRegionFlag(Command& cmd, CloudRegion& region) {
  region.Assign("us");
  return cmd.Flags()
      .add_option_function<std::string>(
          "--region",
          [&region](const std::string& value) {
            if (auto set = region.Set(value); !set) {
              throw CLI::ValidationError(
                  fmt::format("invalid argument \"{}\" for \"--region\" flag: {}", value,
                              set.error().message()));
            }
          },
          "cloud region. Allowed \"us\" or \"eu\"")
      ->default_str("us")
      ->type_name(CloudRegion::Type())
      ->group("Flags");
}

}  // namespace brev

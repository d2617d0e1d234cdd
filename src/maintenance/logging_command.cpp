/*
 * Builds the hidden "logging" command, which changes the running appliance's log level and time
 * format. The action checks root rights and the level, loads the configuration and then calls
 * ApplyLogConfiguration, which reads the loaded settings to find the appliance.
 */
#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/root_check.h"
#include "config/config_service.h"
#include "maintenance/configure_logging.h"

namespace brev {
namespace {

struct LoggingFlags {
  std::string level;
  bool timestamps = false;
  std::string apiKey;
};

// This command starts no logger: its messages go to standard output.
Result<void> runConfigureLogging(Command& cmd, const LoggingFlags& flags) {
  BREV_CHECK(Services::Get<RootChecker>().CheckRoot());
  // Checked before the configuration is loaded, so a mistyped level is refused whatever state the
  // configuration is in. The message is printed here and the error is also returned to the caller.
  if (auto valid = validateLogLevel(flags.level); !valid) {
    std::cout << valid.error().message() << "\n";
    return valid;
  }
  if (auto loaded = Services::Get<ConfigService>().InitConfig(cmd.Name()); !loaded) {
    std::cout << "Failed to initialize config, error: " << loaded.error().message() << "\n";
    return loaded;
  }
  return ApplyLogConfiguration(flags.level, flags.timestamps);
}

}  // namespace

std::unique_ptr<Command> MakeConfigureLogging() {
  const std::string shortText = "Configure Brevinode Logging";
  auto cmd = std::make_unique<Command>(
      CommandText{"logging", shortText, shortText, "sudo ./brevctl logging --level debug"},
      UsageOnError::Show);
  cmd->SetHidden();
  // Shared with the action below, which runs after this function has returned and reads the values
  // that parsing stored here.
  auto flags = std::make_shared<LoggingFlags>();
  AddStringFlag(*cmd, "level", &flags->level, "", "log level - one of debug, info, warn or error")
      ->required();
  AddBoolFlag(*cmd, "timestamps", &flags->timestamps, false,
              "log time format - true for timestamp, false for human readable");
  AddStringFlag(*cmd, "api-key", &flags->apiKey, "", "API key to authorize operation")->group("");
  cmd->SetRun([flags](Command& self) { return runConfigureLogging(self, *flags); });
  return cmd;
}

}  // namespace brev

#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "cli/command.h"
#include "common/error.h"
#include "config/configuration.h"

namespace brev {

// A flag of the running command and the configuration store key it feeds.
struct FlagBinding {
  std::string_view flag;
  std::string_view key;
};

// Binds each flag of `cmd` to its store key (the flag wins when given).
void BindFlags(const Command& cmd, std::initializer_list<FlagBinding> bindings);

// The shown `region` flag of install, recover and preflight: "us" by
// default, and nothing but "us" or "eu" accepted.
CLI::Option* AddRegionFlag(Command& cmd, CloudRegion& region);

// The common prologue of the maintenance and diagnostic commands, after the
// root check and flag binding: installation record, configuration, banner,
// logger. On success the process-wide logger is set.
Result<void> initCommand(const Command& cmd);

// Logs the build version and revision at debug level, as every prologue
// does once its logger is set: "Version: 2.0.60", "Revision: <40 hex>".
void LogBuildVersion();

// Logs at warning level each key of the configuration file that no setting
// has, with the nearest known key; values are never logged.
void LogUnknownConfigKeys();

// The key-file arguments of install and recover: a passphrase needs a key
// file, and a named key file must exist.
Result<void> validateCommandArgs(const Command& cmd);

// An `api-url` given on the command line must be an https address.
Result<void> ensureHTTPSForAPIURL(const Command& cmd);

}  // namespace brev

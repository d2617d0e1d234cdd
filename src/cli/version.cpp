#include "cli/version.h"

#include <cstdio>

#include <fmt/format.h>

#include "cli/build_info.h"
#include "config/configuration.h"

namespace brev {

std::string GetVersion() { return fmt::format("Version: {}", kBuildVersion); }

std::string GetBuild() { return fmt::format("Revision: {}", kBuildRevision); }

void PrintHalvexBrevctlBanner() {
  if (Config().Setting.Silent) return;
  static constexpr const char* kBanner =
      "\n"
      " ___                _           _\n"
      "| _ )_ _ _____ _(_)_ _  ___  __| |___\n"
      "| _ \\ '_/ -_) V / | ' \\/ _ \\/ _` / -_)\n"
      "|___/_| \\___|\\_/|_|_||_\\___/\\__,_\\___|\n"
      "\n";
  std::fputs(kBanner, stdout);
  std::fflush(stdout);
}

}  // namespace brev

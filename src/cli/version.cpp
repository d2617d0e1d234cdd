/*
 * Turns the build constants into labelled text with no trailing newline, and assembles the banner
 * in memory for a single write.
 */
#include "cli/version.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/build_info.h"
#include "config/configuration.h"
#include "term/banner.h"

namespace brev {

std::string GetVersion() { return fmt::format("Version: {}", kBuildVersion); }

std::string GetBuild() { return fmt::format("Revision: {}", kBuildRevision); }

void PrintHalvexBrevctlBanner() {
  if (Config().Setting.Silent) return;
  std::string banner = "\n";
  for (std::string_view line : kBrevinodeBannerLines) banner.append(line).append("\n");
  banner += "\n";
  std::fputs(banner.c_str(), stdout);
  // Without the flush, output that bypasses this buffer, such as stderr, could appear before the
  // banner.
  std::fflush(stdout);
}

}  // namespace brev

#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/collector.h"

namespace brev {

// "<directory>/Brevinode-supportbundle-<month-day-year_hour:minute:second>.zip"
// with `when` in local time.
std::string SupportBundlePath(const std::string& directory,
                              std::chrono::system_clock::time_point when);

// Writes every entry of every collector, collectors in list order, as the
// member "<collector name>/<entry name>", Deflate-compressed and with a
// fixed modification time (so equal inputs give equal members), into a
// file of mode 0600 at `path`. File entries are streamed from their files
// while the archive is written (see CollectorEntry). An existing file at
// `path` is replaced only once the new archive is complete; libzip's
// temporary file sits beside `path`.
// `topLevel` entries (such as a report on the bundle itself) follow as
// members named by their entry name alone.
Result<void> WriteSupportBundle(const std::string& path,
                                const std::vector<std::unique_ptr<Collector>>& collectors,
                                const CollectorData& topLevel = {});

}  // namespace brev

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "diagnostics/cluster_info_collector.h"
#include "diagnostics/collector.h"
#include "diagnostics/member_filter.h"

namespace brev {

// How a bundle treats what it collects. By default secrets are redacted
// and each member is capped at 10 MiB; `since` limits container logs (on
// the cluster's side) and host log files (by their lines' time stamps) to
// that last stretch of time.
struct BundleOptions {
  Redaction redaction = Redaction::On;
  std::uint64_t maxMemberBytes = kDefaultMaxMemberBytes;  // 0: no cap
  std::optional<std::chrono::seconds> since;
  // How long each host command (kubectl describe, df, ...) may run.
  std::chrono::milliseconds hostCommandLimit = kDefaultHostCommandTimeout;
};

// The archive's path: SupportBundlePath, with "-UNREDACTED" before ".zip"
// when secrets are left in, so that such a bundle is not mistaken for one
// that is safe to share.
std::string BundleArchivePath(const std::string& directory,
                              std::chrono::system_clock::time_point when, Redaction redaction);

// The support bundle after the command's prologue: checks for an
// installation, builds the collectors (container logs only when a cluster
// client can be made), runs them together and writes the archive (mode
// 0600) into Setting.SupportBundleDirectory. Failures of single sources
// are logged and skipped; the archive's path is returned, or, when it
// could not be written, the error (after logging "Unable to create support
// bundle: ..."). Everything in the making sits in a private directory
// beside the archive that is removed on every way out, SIGINT, SIGTERM
// and SIGHUP included. With redaction, every member passes the redactor and
// the archive holds "redaction-report.json": per member and in total, how
// many secrets of each kind were removed (counts only, never a value).
Result<std::string> CollectSupportBundle(const BundleOptions& options = {});

}  // namespace brev

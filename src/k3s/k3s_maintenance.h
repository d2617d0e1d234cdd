#pragma once

#include <string>

#include "common/error.h"
#include "host/exec_operator.h"

namespace brev {

// Day-two k3s operations. Host commands run through `op`; paths are read
// from the configuration (InstallInfo.InstallDir as D, the download base
// Kubernetes.K3sInstallURL, OsInfo.Distribution). Presence checks prefix
// every host path with `root` (empty for the host itself).

// The running k3s's version as "v1.30.5" (from "k3s --version" of the k3s
// in RunningK3sDir).
Result<std::string> GetK3sVersion(ExecOperator& op, const std::string& root = "");

// Downloads k3s from the base address into a private directory, checks it
// against the checksum file published beside it (sha256sum-amd64.txt),
// moves it over the installed one (keeping that as k3s.previous), checks
// it again in place and restarts the service. Refuses before any download
// when the k3s that runs (RunningK3sDir under `root`) is not the one in
// K3sBinDir. A failure leaves the installed k3s untouched and removes the
// download.
Result<void> UpgradeK3sDistributionForCommonLinux(ExecOperator& op, const std::string& root = "");

// "systemctl stop k3s && systemctl start k3s".
Result<void> RestartK3sDistributionForCommonLinux(ExecOperator& op);

}  // namespace brev

#pragma once

#include <string>

#include "common/error.h"
#include "host/exec_operator.h"

namespace brev {

// Day-two k3s operations. Host commands run through `op`; paths are read
// from the configuration (InstallInfo.InstallDir as D, the download base
// Kubernetes.K3sInstallURL, OsInfo.Distribution). Presence checks prefix
// every host path with `root` (empty for the host itself).

// The running k3s's version as "v1.30.5" (from "k3s --version"), using
// D/bin/k3s when /usr/local/bin/k3s is absent and D/bin/k3s present.
Result<std::string> GetK3sVersion(ExecOperator& op, const std::string& root = "");

// Downloads k3s from the base address into the working directory, checks
// it against the checksum file published beside it (sha256sum-amd64.txt),
// moves it over the installed one and restarts the service. A checksum
// mismatch leaves the installed k3s untouched and removes the download.
Result<void> UpgradeK3sDistributionForCommonLinux(ExecOperator& op);

// "systemctl stop k3s && systemctl start k3s".
Result<void> RestartK3sDistributionForCommonLinux(ExecOperator& op);

// The worker's upgrade: a one-step progress bar, then the upgrade.
Result<void> UpgradeK3sDistro(ExecOperator& op);

// SHA-256 of the file at `path` as lower-case hex.
Result<std::string> Sha256OfFile(const std::string& path);

// The hex digest listed for `fileName` in a sha256sum-style listing
// ("<hex>  name" or "<hex> *name" per line); empty when not listed.
std::string ChecksumFor(const std::string& listing, const std::string& fileName);

}  // namespace brev

#pragma once

#include <string>

#include "common/error.h"

namespace brev {

// The installation record "~/.brevinode": the installation and log
// directories and the installation's version, kept between runs. All four
// operations exchange data through Config().InstallInfo (and, on loading,
// a few log and Kubernetes fields). An empty record file counts as absent.

// Writes the record from the configuration, replacing any old one
// atomically (mode 0600).
Result<void> saveInstallFile();
// Reads the record into the configuration, if there is one.
Result<void> loadInstallFile();
// saveInstallFile, then loadInstallFile.
Result<void> createInstallFile();
// Deletes the record if it exists.
Result<void> removeInstallFile();

// "/data//brevinode/" → "/data/brevinode": one left-to-right pass replacing
// "//" by "/", then one trailing "/" dropped.
std::string NormaliseInstallDir(std::string dir);

// The record's path: ".brevinode" in the running user's home directory.
Result<std::string> InstallFilePath();

}  // namespace brev

#pragma once

#include <string>

#include <optional>

#include "common/error.h"
#include "config/configuration.h"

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

// The record held in `text`: `logdir`, `installdir` and `version`; a key
// without a value reads as empty (version: 2), as does a missing key. Text
// with no mapping at all (blank, only comments) is nullopt, as good as no
// record; anything else that is not a mapping of those values is an error.
Result<std::optional<InstallInfo>> ParseInstallRecord(const std::string& text);
// The record's text: one key per line in the order above, empty texts as "".
// A directory that is not valid UTF-8 cannot be written faithfully and is
// an error.
Result<std::string> FormatInstallRecord(const InstallInfo& record);

// The record's path: ".brevinode" in the running user's home directory.
Result<std::string> InstallFilePath();

// Where an unfinished installation keeps the cloud's answer for a resume:
// ".brevinode-answer" beside the record.
Result<std::string> KeptAnswerPath();

// Whether an unfinished installation of an earlier run is on this host
// (anything at KeptAnswerPath, which the installation then examines).
bool UnfinishedInstallationKept();

}  // namespace brev

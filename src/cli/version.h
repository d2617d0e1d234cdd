#pragma once

#include <string>

namespace brev {

// "Version: 2.0.60"
std::string GetVersion();
// "Revision: <40 hex digits>"
std::string GetBuild();

// Writes the product banner to standard output unless Setting.Silent.
void PrintHalvexBrevctlBanner();

}  // namespace brev

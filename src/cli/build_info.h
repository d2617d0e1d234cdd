#pragma once

namespace brev {

// Fixed when the tool is built: "2.0.60"-style version and the 40-hex
// source revision.
extern const char* const kBuildVersion;
extern const char* const kBuildRevision;

}  // namespace brev

#include "config/appliance_names.h"

namespace brev::appliance {

// Defined here alone, so that changing the build setting rebuilds one file.
const std::string_view kLabelPrefix = BREVCTL_LABEL_PREFIX;

}  // namespace brev::appliance

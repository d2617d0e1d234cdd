#pragma once

#include <initializer_list>
#include <string_view>

#include "cli/command.h"
#include "common/error.h"
#include "config/configuration.h"

namespace brev {

// The shown `region` flag of install and recover: "us" by default, and
// nothing but "us" or "eu" accepted.
CLI::Option* AddRegionFlag(Command& cmd, CloudRegion& region);

// Hides the flags from help; DeprecationNotices then tells an operator who
// still uses one of them that it is going away.
void MarkDeprecated(Command& cmd, std::initializer_list<std::string_view> flags);
// One line on standard error for each deprecated flag given.
void DeprecationNotices(const Command& cmd, std::initializer_list<std::string_view> flags);

}  // namespace brev

#pragma once

#include <string>

#include "common/error.h"

namespace brev {

// Whether the CIDR range `cidr` contains the address `ip`. A range that
// does not parse gives "invalid CIDR address: <cidr>"; an address that does
// not parse is contained in no range. IPv4 addresses are compared only with
// IPv4 ranges, IPv6 with IPv6.
Result<bool> IPInCIDR(const std::string& ip, const std::string& cidr);

// The address in its standard text form, or "" when `ip` is
// not an IPv4 or IPv6 literal.
std::string CanonicalIP(const std::string& ip);

}  // namespace brev

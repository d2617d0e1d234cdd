#pragma once

#include <string>

#include "common/error.h"

namespace brev {

// The parts of an address the preflight checks need.
struct URLParts {
  std::string scheme;    // lower case; "" when the text has no scheme
  std::string hostname;  // without port, an IPv6 literal without brackets
};

// Parses `url` leniently: a text without "://" is a bare path (no scheme,
// no host) rather than an error; otherwise a malformed address fails with
// `parse "<url>": <reason>`.
Result<URLParts> ParseURL(const std::string& url);

// "host:port", with an IPv6 literal host enclosed in square brackets.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace brev

/*
 * Decides whether an address lies in a CIDR range by parsing both into raw network-order bytes and
 * comparing the leading prefix bits. Parsing tries IPv4 first, then IPv6, and records the family,
 * which both public functions check before they use the bytes.
 */
#include "preflight/ip_ranges.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>

namespace brev {
namespace {

struct Address {
  int family = 0;  // AF_INET or AF_INET6, 0 when unparsed
  std::array<uint8_t, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

Address parseAddress(const std::string& text) {
  Address address;
  // An IPv4 address fills the first four bytes; the others stay zero.
  if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
  }
  return address;
}

}  // namespace

Result<bool> IPInCIDR(const std::string& ip, const std::string& cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return Failf("invalid CIDR address: {}", cidr);
  Address network = parseAddress(cidr.substr(0, slash));
  std::string prefixText = cidr.substr(slash + 1);
  int prefix = -1;
  auto [end, ec] =
      std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
  // The prefix must be a plain decimal number within the family's width: "/33" on IPv4, "/08" and
  // "/8x" are refused.
  if (network.family == 0 || prefixText.empty() || ec != std::errc() ||
      end != prefixText.data() + prefixText.size() || prefix < 0 || prefix > network.bits() ||
      (prefixText.size() > 1 && prefixText[0] == '0')) {
    return Failf("invalid CIDR address: {}", cidr);
  }
  Address address = parseAddress(ip);
  if (address.family != network.family) return false;
  // For /20 this compares two whole bytes and the top four bits of the third; /0 compares nothing
  // and contains every address of the family.
  for (int bit = 0; bit < prefix; ++bit) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((address.bytes[bit / 8] & mask) != (network.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

std::string CanonicalIP(const std::string& ip) {
  Address address = parseAddress(ip);
  if (address.family == 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.family, address.bytes.data(), text, sizeof text);
  return text;
}

}  // namespace brev

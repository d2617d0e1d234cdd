#pragma once

#include <string_view>

namespace brev {
// The names the appliance's objects and services are known by. They are
// fixed by the appliance itself, so every room that addresses it uses these.
namespace appliance {

// The appliance's own name: its namespace, its deployment, config map,
// service, service account and cluster role, and the value of the "app"
// label on its deployments.
inline constexpr const char* kName = "tarnwick";
inline constexpr const char* kNamespace = kName;

// The service that answers for the older layout's state.
inline constexpr const char* kStatusService = "brev-status-svc";
// The service that holds the data encryption keys.
inline constexpr const char* kCryptoService = "brev-crypto-svc";
// The audience of the tokens this tool asks for in the appliance account's
// name; the appliance's services accept no other.
inline constexpr const char* kTokenAudience = "brevctl-caller";

// The domain-style prefix of every label this tool puts on the objects it
// adds ("<prefix>/owner", "<prefix>/secret-id"); fixed when the tool is built.
extern const std::string_view kLabelPrefix;

}  // namespace appliance
}  // namespace brev

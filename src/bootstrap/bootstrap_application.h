#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "bootstrap/bootstrap_objects.h"
#include "common/error.h"

namespace brev {

// How the bootstrap objects are obtained from the cloud service.
enum class PairingKind { Register, Recover };
// Development mode: an inventory file may stand in for the cloud service.
enum class DevelopmentMode { Off, On };

// The bootstrap objects (a JSON array) for install or recover: recovery with
// the recovery code, else in development mode with a non-empty
// `inventoryPath` the file's "bootstrapObjects", else registration with the
// pairing code. `code` is the pairing or recovery code, `apiUrl` the cloud
// API base address.
Result<std::string> GetBootstrapObjects(PairingKind kind, DevelopmentMode development,
                                        const std::string& inventoryPath, const std::string& apiUrl,
                                        std::string_view code);

// The number of elements of the objects array.
Result<std::size_t> GetBootstrapObjectsCount(const std::string& objects);

// Adapts the objects to this host (in place), creates them one by one in
// the cluster reached through `kubeconfigPath` and waits until the
// appliance runs. An object that already exists is left as it is, so an
// installation that was interrupted can run this again. `imageRef` is the
// appliance image loaded from a bundle, empty otherwise.
Result<void> BootstrapBrevinode(const std::string& kubeconfigPath, BootstrapObjects& objects,
                                const std::string& imageRef);
// The same for objects held as JSON bytes (decoded first).
Result<void> BootstrapBrevinode(const std::string& kubeconfigPath, const std::string& objects,
                                const std::string& imageRef);

}  // namespace brev

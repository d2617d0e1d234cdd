#pragma once

#include <string>

#include "k3s/k3s_download.h"

namespace brev {

// What an installation of k3s takes from outside the host, fetched and
// checked before the pairing code is spent: the installer script; in
// registry mode the k3s executable, verified against its published
// checksum; in bundle mode the bundle's files and the appliance image's
// reference read from the archive's index. Downloads live in a private
// directory that goes with this object.
struct K3sArtifacts {
  PrivateDirectory downloads;
  std::string installer;     // the installer script's path
  std::string k3s;           // the k3s to place (registry and bundle modes)
  std::string k3sDigest;     // its SHA-256, checked again once placed
  std::string imageArchive;  // bundle mode: the appliance image archive
  std::string imageRef;      // bundle mode: repository@digest of that image
};

// A k3s that answers, handed on to the bootstrap application.
struct InstalledCluster {
  std::string kubeconfigPath;
  std::string imageRef;  // the imported appliance image (bundle mode), else empty
};

}  // namespace brev

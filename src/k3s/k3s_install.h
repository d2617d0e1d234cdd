#pragma once

#include <string>
#include <string_view>

namespace brev {

// The administrator kubeconfig k3s writes.
inline constexpr const char* kK3sKubeconfig = "/etc/rancher/k3s/k3s.yaml";
// A bundle's appliance image archive, in the working directory.
inline constexpr const char* kBundleImageArchive = "./tarnwick_image.tar";
// The repository a bundle's appliance image is imported under.
inline constexpr const char* kApplianceRepository = "docker.io/halvex-brevinode/tarnwick";
// The shell command line that runs the k3s installer for the current
// configuration: BREVINODE_K3S_INSTALL_CMD verbatim when set (configuration
// key or environment), otherwise the installer script at `installer`
// (downloaded whole before, or ./install.sh in bundle mode) fed to
// "sh -s -" with the installer variables and server arguments.
// " --docker" is not part of it.
std::string getK3sInstallCommand(const std::string& installer);

// `value` for a place inside a double-quoted shell word: a backslash before
// each double quote, backslash, dollar sign and backquote.
std::string DoubleQuotedData(std::string_view value);

}  // namespace brev

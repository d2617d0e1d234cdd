// Network-derived configuration values: cluster ranges, the primary
// address and the proxy settings handed to the appliance.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "common/strings.h"
#include "config/config_service.h"
#include "config/config_store.h"

namespace brev {

bool ParseCIDR(const std::string& text, std::string* error) {
  auto invalid = [&] {
    if (error != nullptr) *error = "invalid CIDR address: " + text;
    return false;
  };
  auto slash = text.find('/');
  if (slash == std::string::npos) return invalid();
  std::string address = text.substr(0, slash);
  std::string prefix = text.substr(slash + 1);
  unsigned char buf[sizeof(in6_addr)];
  int maxBits = 0;
  if (inet_pton(AF_INET, address.c_str(), buf) == 1) {
    maxBits = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), buf) == 1) {
    maxBits = 128;
  } else {
    return invalid();
  }
  // Three digits at most keep std::stoi from throwing on overflow. "0" is accepted, but "08" is
  // not.
  if (prefix.empty() || prefix.size() > 3 ||
      prefix.find_first_not_of("0123456789") != std::string::npos ||
      (prefix.size() > 1 && prefix[0] == '0')) {
    return invalid();
  }
  if (std::stoi(prefix) > maxBits) return invalid();
  return true;
}

// An empty value counts as unset, and the default is returned without being parsed. InitConfig
// calls this after setUpConfigStore, so that the store is already loaded.
Result<std::string> getK3sCIDRFor(const std::string& variable, const std::string& defaultRange) {
  std::string value = Store().GetString(variable).value_or("");
  if (value.empty()) return defaultRange;
  std::string reason;
  if (!ParseCIDR(value, &reason)) {
    return Failf("error parsing network range for {}, error: {}", variable, reason);
  }
  return value;
}

std::string getPrimaryNetAddr() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "0.0.0.0";
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  inet_pton(AF_INET, BREVCTL_PROBE_ADDRESS, &remote.sin_addr);
  std::string result = "0.0.0.0";
  // A UDP "connect" only asks the routing table for the outgoing interface.
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
      result = text;
    }
  }
  close(fd);
  return result;
}

std::map<std::string, std::string> getProxyValues(const std::string& clusterCIDR,
                                                  const std::string& serviceCIDR) {
  std::map<std::string, std::string> values;
  for (const char* name : {"http_proxy", "https_proxy", "no_proxy"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) value = std::getenv(ToUpper(name).c_str());
    std::string trimmed = TrimSpace(value == nullptr ? "" : value);
    if (!trimmed.empty()) values[name] = trimmed;
  }
  std::string ranges = clusterCIDR + "," + serviceCIDR + ",.cluster.local";
  auto found = values.find("no_proxy");
  values["no_proxy"] = found == values.end() ? ranges : found->second + "," + ranges;
  return values;
}

std::string RenderRegistriesTemplate(const std::string& registryHost) {
  const std::string endpoint = "      - \"https://" + registryHost + "\"\n";
  return "mirrors:\n"
         "  \"" BREVCTL_DOCKER_REGISTRY_HOST
         "\":\n"
         "    endpoint:\n" +
         endpoint +
         "    rewrite:\n"
         "      \"^rancher/(.*)\": \"public/halvex-brevinode/rancher/$1\"\n"
         "      \"^bitnami/(.*)\": \"public/halvex-brevinode/bitnami/$1\"\n"
         "  \"" BREVCTL_IMAGES_REGISTRY_HOST
         "\":\n"
         "    endpoint:\n" +
         endpoint +
         "    rewrite:\n"
         "      \"^knative/(.*)\": \"public/halvex-brevinode/knative/$1\"\n"
         "      \"^halvex-brevinode/(.*)\": \"public/halvex-brevinode/$1\"\n"
         "  \"*\":\n"
         "    endpoint:\n" +
         endpoint;
}

}  // namespace brev

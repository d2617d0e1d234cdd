/*
 * Turns a kubeconfig, or the environment and files a pod is given, into a RestConfig whose
 * credentials are already in memory. BuildConfigFromFlags picks the source: with no path it uses
 * InClusterConfig, otherwise it reads the file and hands its text and directory to
 * ParseKubeConfig. That parser follows names, from current-context to a context, and from there to
 * a cluster and a user. A server override is applied last, over whichever source was used.
 * Exceptions from the YAML library are turned into failed Results here and do not reach callers.
 */
#include "kube/rest_config.h"

#include <cstdlib>

#include <yaml-cpp/yaml.h>

#include "common/regular_file.h"
#include "common/secure_memory.h"

namespace brev {
namespace {

// Kubeconfigs, certificates, keys and tokens are small text files; a path
// that names a device or FIFO ("certificate-authority: /dev/zero") must
// fail instead of hanging or filling memory.
constexpr std::size_t kMaxKubeFileBytes = 4 << 20;

Result<std::string> readFile(const std::string& path) {
  return ReadRegularFile(path, kMaxKubeFileBytes);
}

// Collects 6 bits per character and emits a byte whenever 8 or more are held. For "TQ==", T is 19
// and Q is 16, so value is 1232 with 12 bits; shifting right by 4 gives 77, "M", and the 4 bits
// left over are dropped. Padding, line breaks and spaces are skipped wherever they stand, so "TQ"
// decodes the same way.
Result<std::string> decodeBase64(const std::string& text, const std::string& field) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == '\n' || c == '\r' || c == ' ') continue;
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) return Failf("illegal base64 data in {}", field);
    // Bits already emitted are not cleared: they move up and fall off the top, which is well
    // defined for unsigned, and the 0xFF mask below hides them.
    value = (value << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

// With base "/etc/brev", "ca.crt" becomes "/etc/brev/ca.crt", while "/ca.crt" stays as it is. An
// empty path stays empty rather than turning into the directory.
std::string resolvePath(const std::string& path, const std::string& base) {
  if (path.empty() || path[0] == '/' || base.empty()) return path;
  return base + "/" + path;
}

// The mapping of the named entry of a kubeconfig list ("clusters", "users").
YAML::Node findNamed(const YAML::Node& list, const std::string& name, const char* inner) {
  if (!list || !list.IsSequence()) return YAML::Node();
  for (const auto& entry : list) {
    if (entry["name"] && entry["name"].as<std::string>() == name) return entry[inner];
  }
  // This node is null, and yaml-cpp counts null as defined, so testing it with ! does not detect a
  // failed lookup. Callers need IsMap() as well.
  return YAML::Node();
}

// Missing keys, null values, lists and maps all read as "", so callers can query a user that was
// not found without checking it first.
std::string text(const YAML::Node& node, const char* key) {
  if (!node || !node.IsMap() || !node[key] || !node[key].IsScalar()) return "";
  return node[key].as<std::string>();
}

// Inline data wins over a file reference, as kubectl does.
Result<std::string> dataOrFile(const YAML::Node& node, const char* dataKey, const char* fileKey,
                               const std::string& base) {
  // Having neither key is a success with an empty string; whether that is acceptable is for the
  // caller to decide.
  std::string data = text(node, dataKey);
  if (!data.empty()) return decodeBase64(data, dataKey);
  std::string file = text(node, fileKey);
  if (file.empty()) return std::string();
  return readFile(resolvePath(file, base));
}

}  // namespace

// Each copy of a config holds its own secrets and wipes them here. The CA and the client
// certificate are public data and are left alone.
RestConfig::~RestConfig() {
  SecureZero(clientKeyData);
  SecureZero(bearerToken);
}

Result<RestConfig> ParseKubeConfig(const std::string& content, const std::string& base,
                                   const std::string& sourceName) {
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    return Failf("failed to load kubeconfig {}: {}", sourceName, e.what());
  }
  // Empty text parses without an exception into a null node, so it is refused here.
  if (!root.IsMap()) return Failf("failed to load kubeconfig {}: not a kubeconfig", sourceName);

  // Parsing succeeded, but lookups can still throw, for instance when a list entry is a plain
  // scalar and is asked for its "name".
  try {
    std::string contextName = text(root, "current-context");
    if (contextName.empty()) {
      return Failf("invalid configuration in {}: no current context is set", sourceName);
    }
    YAML::Node context = findNamed(root["contexts"], contextName, "context");
    if (!context || !context.IsMap()) {
      return Failf("invalid configuration in {}: context \"{}\" does not exist", sourceName,
                   contextName);
    }
    std::string clusterName = text(context, "cluster");
    YAML::Node cluster = findNamed(root["clusters"], clusterName, "cluster");
    if (!cluster || !cluster.IsMap()) {
      return Failf("invalid configuration in {}: cluster \"{}\" does not exist", sourceName,
                   clusterName);
    }
    // A context may name no user (an anonymous client).
    YAML::Node user = findNamed(root["users"], text(context, "user"), "user");

    RestConfig config;
    config.server = text(cluster, "server");
    if (config.server.empty()) {
      return Failf("invalid configuration in {}: cluster \"{}\" has no server", sourceName,
                   clusterName);
    }
    while (!config.server.empty() && config.server.back() == '/') config.server.pop_back();
    // Only the exact text "true" turns verification off; "True" or "yes" leaves it on.
    config.insecureSkipTLSVerify = text(cluster, "insecure-skip-tls-verify") == "true";
    config.caData =
        BREV_TRY(dataOrFile(cluster, "certificate-authority-data", "certificate-authority", base));
    config.clientCertData =
        BREV_TRY(dataOrFile(user, "client-certificate-data", "client-certificate", base));
    config.clientKeyData = BREV_TRY(dataOrFile(user, "client-key-data", "client-key", base));
    config.bearerToken = text(user, "token");
    std::string tokenFile = text(user, "tokenFile");
    // An inline token wins, and the file is then not even opened. Newlines ending the file are
    // stripped, since they cannot be part of a header value.
    if (config.bearerToken.empty() && !tokenFile.empty()) {
      config.bearerToken = BREV_TRY(readFile(resolvePath(tokenFile, base)));
      while (!config.bearerToken.empty() && (config.bearerToken.back() == '\n')) {
        config.bearerToken.pop_back();
      }
    }
    // The two must be both present or both absent; both absent is fine for a client that uses a
    // token or is anonymous.
    if (config.clientCertData.empty() != config.clientKeyData.empty()) {
      return Failf("invalid configuration in {}: a client certificate needs its key", sourceName);
    }
    return config;
  } catch (const YAML::Exception& e) {
    return Failf("failed to load kubeconfig {}: {}", sourceName, e.what());
  }
}

Result<RestConfig> BuildConfigFromFlags(const std::string& serverOverride,
                                        const std::string& kubeconfigPath) {
  if (kubeconfigPath.empty()) {
    // Without a path only the in-cluster identity can tell where to go.
    auto inCluster = InClusterConfig();
    if (!inCluster) return Fail("invalid configuration: no configuration has been provided");
    if (!serverOverride.empty()) inCluster->server = serverOverride;
    return inCluster;
  }
  std::string content = BREV_TRY(readFile(kubeconfigPath));
  auto slash = kubeconfigPath.rfind('/');
  // "config" gives ".", "/etc/brev/config" gives "/etc/brev", and "/config" gives "", which the
  // next line turns into "/" because resolvePath would leave relative paths unresolved on an empty
  // base.
  std::string base = slash == std::string::npos ? "." : kubeconfigPath.substr(0, slash);
  if (base.empty()) base = "/";
  RestConfig config = BREV_TRY(ParseKubeConfig(content, base, kubeconfigPath));
  if (!serverOverride.empty()) config.server = serverOverride;
  return config;
}

Result<RestConfig> InClusterConfig(const std::string& serviceAccountDir) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  // A variable that is set but empty counts as missing, as it would yield a URL without a host or
  // port.
  if (host == nullptr || port == nullptr || *host == '\0' || *port == '\0') {
    return Fail(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  RestConfig config;
  std::string h = host;
  // An IPv6 address needs brackets in a URL.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  config.server = fmt::format("https://{}:{}", h, port);
  config.bearerToken = BREV_TRY(readFile(serviceAccountDir + "/token"));
  config.caData = BREV_TRY(readFile(serviceAccountDir + "/ca.crt"));
  return config;
}

}  // namespace brev

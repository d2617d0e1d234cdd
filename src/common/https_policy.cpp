#include "common/https_policy.h"

#include <unistd.h>

#include <cstdlib>

#include "common/strings.h"

namespace brev {
namespace {

// Where the distributions keep their bundle of trusted roots, in the order
// they are tried.
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

std::string envSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string envAny(const char* upper, const char* lower) {
  std::string value = envSet(upper);
  return value.empty() ? envSet(lower) : value;
}

}  // namespace

std::string TrustedRootsFile() {
  std::string file = envSet("SSL_CERT_FILE");
  if (!file.empty()) return file;
  for (const char* bundle : kSystemBundles) {
    if (access(bundle, R_OK) == 0) return bundle;
  }
  return "";
}

std::string TrustedRootsDirectory() { return envSet("SSL_CERT_DIR"); }

std::string EnvironmentProxyFor(const std::string& url) {
  return HasPrefix(ToLower(url), "https://") ? envAny("HTTPS_PROXY", "https_proxy")
                                             : envAny("HTTP_PROXY", "http_proxy");
}

std::string EnvironmentNoProxy() { return envAny("NO_PROXY", "no_proxy"); }

OutboundHttpsSettings OutboundHttpsFor(const std::string& url) {
  return {TrustedRootsFile(), TrustedRootsDirectory(), EnvironmentProxyFor(url),
          EnvironmentNoProxy()};
}

void ApplyOutboundHttps(const CurlLibrary& lib, CURL* curl, const OutboundHttpsSettings& settings) {
  lib.SetOpt<CURLOPT_SSLVERSION>(curl, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  lib.SetOpt<CURLOPT_SSL_VERIFYPEER>(curl, 1L);
  lib.SetOpt<CURLOPT_SSL_VERIFYHOST>(curl, 2L);
  if (!settings.rootsFile.empty()) {
    lib.SetOpt<CURLOPT_CAINFO>(curl, settings.rootsFile.c_str());
  } else if (!settings.rootsDirectory.empty()) {
    // libcurl's built-in bundle path would be tried first and, missing,
    // fail the request before the directory is looked at.
    lib.SetOpt<CURLOPT_CAINFO>(curl, nullptr);
  }
  // Without either, libcurl's own default stays in force.
  if (!settings.rootsDirectory.empty()) {
    lib.SetOpt<CURLOPT_CAPATH>(curl, settings.rootsDirectory.c_str());
  }
  // Chosen here rather than by libcurl, whose own lookup ignores
  // HTTP_PROXY in upper case; "" turns libcurl's lookup off.
  lib.SetOpt<CURLOPT_PROXY>(curl, settings.proxy.c_str());
  if (!settings.noProxy.empty()) lib.SetOpt<CURLOPT_NOPROXY>(curl, settings.noProxy.c_str());
}

}  // namespace brev

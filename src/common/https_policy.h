#pragma once

#include <string>

#include "common/curl_library.h"

// The one policy for HTTPS requests that leave the host (the cloud service,
// the preflight probes): which roots are trusted, which proxy is used and
// the lowest TLS version. The cluster client is not one of them; it trusts
// the kubeconfig's CA and never goes through a proxy.
namespace brev {

// The PEM file of trusted roots: SSL_CERT_FILE when set, else the first
// readable bundle of the distributions' usual places (Debian family
// /etc/ssl/certs/ca-certificates.crt, RHEL family
// /etc/pki/tls/certs/ca-bundle.crt and
// /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, SUSE
// /etc/ssl/ca-bundle.pem, Alpine and others /etc/ssl/cert.pem), else ""
// (libcurl's built-in default).
std::string TrustedRootsFile();

// SSL_CERT_DIR when set (directories of hashed certificates, searched as
// well as the file), else "".
std::string TrustedRootsDirectory();

// The proxy the environment sets for `url` (HTTPS_PROXY/https_proxy or
// HTTP_PROXY/http_proxy by scheme, upper case first), "" for none.
std::string EnvironmentProxyFor(const std::string& url);

// NO_PROXY (or no_proxy), "" when neither is set.
std::string EnvironmentNoProxy();

// The strings an easy handle's options point at: they must outlive the
// request.
struct OutboundHttpsSettings {
  std::string rootsFile;
  std::string rootsDirectory;
  std::string proxy;
  std::string noProxy;
};

// The settings above for a request to `url`.
OutboundHttpsSettings OutboundHttpsFor(const std::string& url);

// Sets `curl` up for a request under `settings`: TLS 1.2 or later, peer and
// host name checked against the trusted roots, the proxy and its
// exceptions. `settings` must live until the request is done.
void ApplyOutboundHttps(const CurlLibrary& lib, CURL* curl, const OutboundHttpsSettings& settings);

}  // namespace brev

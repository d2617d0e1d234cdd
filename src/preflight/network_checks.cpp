// The checks that reach the cloud service: TLS interception, the API's
// HTTP and gRPC connections and the reachability of every required host.
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "config/configuration.h"
#include "preflight/check_support.h"
#include "preflight/url_parts.h"

namespace brev {
namespace {

constexpr const char* kEndpointPort = "443";

// Probes every endpoint on its own thread; `probe` returns the line to add
// and updates the caller's counters, all under one lock held only for the
// update. Lines appear in the order the probes finish.
template <class Probe>
std::string probeConcurrently(const std::vector<URLPort>& endpoints, Probe probe) {
  std::mutex mutex;
  std::string text;
  std::vector<std::thread> threads;
  threads.reserve(endpoints.size());
  for (const URLPort& endpoint : endpoints) {
    // The endpoint is copied into the thread, while the mutex, the text and the probe are shared
    // by reference.
    threads.emplace_back([&, endpoint] { probe(endpoint, mutex, text); });
  }
  // All threads must be joined before returning, since they use this function's locals and the
  // caller's counters. The caller can then read those counters without the lock.
  for (std::thread& thread : threads) thread.join();
  return text + "\n";
}

}  // namespace

// Once the API host is known, this check's own verdict is a pass or a warning, not a failure.
// Without a host there is nothing to probe, so it returns at once, without folding in the details.
analyze::Result runSSLDecryptionCheck(PreflightService& service, const DetailResults& details) {
  analyze::Result result("SSL Decryption");
  auto apiHost = cloudAPIHost();
  if (!apiHost) return result.Fail(apiHost.error().message());
  std::vector<URLPort> endpoints = {{*apiHost, kEndpointPort, Tls::On}};

  int decrypted = 0;
  int notDecrypted = 0;
  std::string text = probeConcurrently(
      endpoints, [&](const URLPort& endpoint, std::mutex& mutex, std::string& out) {
        // Runs before the lock is taken; under the lock the probes would wait for each other.
        auto answer = service.CheckSSLDecryption(endpoint.URL, endpoint.Port, endpoint.TLS);
        std::lock_guard lock(mutex);
        if (!answer) {
          ++decrypted;  // an endpoint we cannot inspect is not trusted either
          out += fmt::format("{} {} : {}\n", endpoint.URL, endpoint.Port, answer.error().message());
        } else if (*answer) {
          ++decrypted;
          out += fmt::format("{} {} : Decrypted\n", endpoint.URL, endpoint.Port);
        } else {
          ++notDecrypted;
          out += fmt::format("{} {} : Not decrypted\n", endpoint.URL, endpoint.Port);
        }
      });
  std::string message =
      fmt::format("{} - ( {} - decrypted, {} - not decrypted)",
                  "Validating SSL Decryption to required SaaS URLs", decrypted, notDecrypted);
  decrypted > 0 ? result.Warn(message) : result.Pass(message);
  result.SetDetails(text);
  // Comes last because it works on a result that already has its verdict and details.
  foldDetails(result, details, FirewallFold::WarnOnFailure);
  return result;
}

analyze::Result runHTTPConnectionCheck(PreflightService& service, const DetailResults& details) {
  analyze::Result result("SaaS API URL Connection");
  // The path is appended as it is, so the configured base URL must not end in a slash.
  std::string url = Config().Brev.CloudAPIBaseURL + "/system/socket2";
  if (auto connected = service.TestHTTPConnection(url, {}); !connected) {
    result.Fail(connected.error().message());
  } else {
    result.Pass(fmt::format("The connection to {} was successfully established", url));
  }
  foldDetails(result, details, FirewallFold::LineWhenBothNotPassed);
  return result;
}

analyze::Result runGRPCConnectionCheck(PreflightService& service, const DetailResults& details) {
  analyze::Result result("Brevinode GRPC Connection");
  auto parts = ParseURL(Config().Brev.CloudAPIBaseURL);
  // A URL that does not parse is recorded as a failure instead of returning, so foldDetails still
  // runs for it.
  if (!parts) {
    result.Fail(parts.error().message());
  } else {
    // The port is 443 whatever port the URL names. The scheme only chooses the transport: "https"
    // gives TLS, anything else plaintext.
    std::string target = JoinHostPort(parts->hostname, "443");
    Tls tls = parts->scheme == "https" ? Tls::On : Tls::Off;
    if (auto connected = service.TestGRPCConnection(target, tls); !connected) {
      result.Fail(connected.error().message());
    } else {
      result.Pass(fmt::format("The connection to {} was successfully established", target));
    }
  }
  foldDetails(result, details, FirewallFold::LineWhenBothNotPassed);
  return result;
}

analyze::Result runCoreURLConnectivityCheck(PreflightService& service,
                                            const DetailResults& details) {
  analyze::Result result("SaaS URLs connectivity");
  auto apiHost = cloudAPIHost();
  if (!apiHost) return result.Fail(apiHost.error().message());
  std::vector<URLPort> endpoints;
  // With a bundle only the API host is probed; otherwise the download host and the registry are
  // needed too, which makes three endpoints.
  if (!Config().Brev.UseBundle) {
    endpoints.push_back({downloadHost(), kEndpointPort, Tls::On});
    endpoints.push_back({Config().Brev.HalvexRegistryURL, kEndpointPort, Tls::On});
  }
  endpoints.push_back({*apiHost, kEndpointPort, Tls::On});

  int failures = 0;
  int successes = 0;
  std::string text = probeConcurrently(
      endpoints, [&](const URLPort& endpoint, std::mutex& mutex, std::string& out) {
        // Called from several threads at once on the same service, so TestEndpoint must allow
        // concurrent calls.
        bool reachable = service.TestEndpoint(endpoint.URL, endpoint.Port, endpoint.TLS);
        std::lock_guard lock(mutex);
        if (reachable) {
          ++successes;
          out += fmt::format("{} {} : Success\n", endpoint.URL, endpoint.Port);
        } else {
          ++failures;
          out += fmt::format("{} {} : Failure\n", endpoint.URL, endpoint.Port);
        }
      });
  std::string message = fmt::format("{} - ( {} - failure, {} - success)",
                                    "Validating access to required SaaS URLs", failures, successes);
  // One unreachable host is enough to fail: with one of three down the message ends in "( 1 -
  // failure, 2 - success)", and the details show which one it was.
  failures > 0 ? result.Fail(message) : result.Pass(message);
  result.SetDetails(text);
  foldDetails(result, details, FirewallFold::WarnOnFailure);
  return result;
}

}  // namespace brev

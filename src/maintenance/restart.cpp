/*
 * Restarts the appliance's deployments, either directly (RestartBrevinode) or after asking the
 * operator (OfferRestart), and can wait for the rollout to finish. Both paths first look up the
 * running appliance and then restart through RestartBrevinodeDeployments. The wait lists the
 * deployments afresh on each poll and judges them with HasRolledOut, which works on the JSON
 * alone. It has to come after the restart, since before it the old rollout would already count as
 * complete.
 */
#include "maintenance/restart.h"

#include <vector>

#include "config/appliance_names.h"
#include "config/config_utils_service.h"
#include "config/configuration.h"
#include "host/step_display.h"
#include "kube/not_ready_reasons.h"
#include "kube/service_proxy.h"
#include "log/logger.h"

namespace brev {
namespace {

// A missing path or a value that is not an integer gives `fallback`. The contains test comes first
// because at() throws on a missing path.
int64_t integerAt(const Json& object, const char* pointer, int64_t fallback) {
  Json::json_pointer p(pointer);
  if (!object.contains(p) || !object.at(p).is_number_integer()) return fallback;
  return object.at(p).get<int64_t>();
}

std::string textAt(const Json& object, const char* pointer) {
  Json::json_pointer p(pointer);
  if (!object.contains(p) || !object.at(p).is_string()) return "";
  return object.at(p).get<std::string>();
}

// The appliance deployments that have not rolled out yet, as "ns/name".
Result<std::vector<std::string>> pendingRollouts(KubeClient& client) {
  std::vector<std::string> pending;
  for (const auto& d : BREV_TRY(client.GetDeployments(""))) {
    // A deployment without the label gives "" here and is skipped.
    if (textAt(d, "/metadata/labels/app") != appliance::kName) continue;
    if (!HasRolledOut(d)) {
      pending.push_back(textAt(d, "/metadata/namespace") + "/" + textAt(d, "/metadata/name"));
    }
  }
  return pending;
}

}  // namespace

Result<void> RestartBrevinodeDeployments(KubeClient& client) {
  return client.RestartAllBrevinodeDeployments();
}

Result<void> OfferRestart(KubeClient& client, const proxy::ApplianceTarget& target,
                          std::string_view change, MissingAppliance missing) {
  Logger& log = CurrentLogger();
  log.Info(
      "Brevinode Services need restart for changes to take an effect, continue with the restart ? "
      "(y/yes to continue) ");
  auto answer = Services::Get<ConfigUtilsService>().GetResponse();
  if (!answer) return FailWrap("failed to get response, error: {}", answer.error());
  // Declining is a success: the change is already made and just waits for a later restart.
  if (!*answer) {
    log.Warnf("Please run 'brevctl restart' for {} to take an effect", change);
    return {};
  }
  log.Info("Restarting Brevinode Services...");
  auto found = BREV_TRY(proxy::FindRunningAppliance(target, appliance::kStatusService));
  // Stricter than RestartBrevinode, which accepts any non-empty namespace: here an appliance found
  // in a different namespace counts as not found.
  if (found.running.nameSpace != appliance::kNamespace) {
    if (missing == MissingAppliance::Note) {
      log.Info("No Brevinode Services was found to restart");
      return {};
    }
    log.Error("Failed to find Brevinode Service to restart");
    return Fail("Failed to find Brevinode Service to restart");
  }
  if (!RestartBrevinodeDeployments(client)) return Fail("failed to restart Brevinode Services");
  log.Info("Successfully restarted Brevinode Services");
  return {};
}

// With absent fields the fallbacks decide: no observedGeneration reads as -1, below even an absent
// generation (0), so a deployment without a status has not rolled out. Absent counts read as 0,
// which matches a deployment scaled to 0 once its generation has been observed.
bool HasRolledOut(const Json& deployment) {
  int64_t desired = integerAt(deployment, "/spec/replicas", 1);
  int64_t generation = integerAt(deployment, "/metadata/generation", 0);
  // The counts below describe the spec the controller last saw; until it
  // has seen the restart they say nothing about it.
  if (integerAt(deployment, "/status/observedGeneration", -1) < generation) return false;
  // With 2 desired replicas, 2 updated and 2 available but 3 in total, one old pod is still there
  // and the result is false; it turns true when the total drops to 2.
  return integerAt(deployment, "/status/updatedReplicas", 0) == desired &&
         integerAt(deployment, "/status/availableReplicas", 0) == desired &&
         integerAt(deployment, "/status/replicas", 0) == desired;
}

Result<void> WaitForBrevinodeRollout(KubeClient& client, std::chrono::seconds limit,
                                     const WaitClock& clock) {
  CurrentLogger().Info("Waiting for the restarted Brevinode Services to roll out");
  auto& display = Services::Get<StepDisplay>();
  display.ActivityStarted();
  // Both are filled by the poll below: `failure` by a failed listing, `pending` by the latest
  // successful one, which supplies the names for the timeout message.
  std::optional<Error> failure;
  std::vector<std::string> pending;
  PollEnd end = PollEverySecond(clock, Context::Background(), limit, [&] {
    auto found = pendingRollouts(client);
    if (!found) {
      failure = found.error();
      // True ends the polling here too, so a failed listing looks like a met condition; `failure`
      // must therefore be tested before `end`.
      return true;
    }
    pending = std::move(*found);
    return pending.empty();
  });
  // Ended ahead of the returns below, so that the activity display is closed on failure and
  // timeout as well.
  display.ActivityEnded();
  if (failure) {
    return FailWrap("failed to check the restarted Brevinode Services: {}", *failure);
  }
  if (end != PollEnd::Condition) {
    std::vector<std::string> why;
    for (const auto& name : pending) {
      // Undoes the join made in pendingRollouts: "apps/web" gives namespace "apps" and name "web".
      // A Kubernetes namespace cannot contain a slash, so the first one is the separator.
      auto slash = name.find('/');
      auto lines = client.WhyNotReady(name.substr(0, slash), name.substr(slash + 1));
      why.insert(why.end(), lines.begin(), lines.end());
    }
    for (const auto& line : why) CurrentLogger().Info(line);
    return Fail(fmt::format("timed out after {}s waiting for Brevinode Services to roll out, not "
                            "ready: {}; check them with 'brevctl support-bundle' or raise "
                            "setting.timeoutSeconds",
                            limit.count(), fmt::join(pending, ", ")) +
                NotReadyText(why));
  }
  return {};
}

Result<void> RestartBrevinode(const proxy::ApplianceTarget& target, WaitForRollout wait,
                              const WaitClock& clock) {
  auto found = BREV_TRY(proxy::FindRunningAppliance(target, appliance::kStatusService));
  // Finding no appliance is a success here: there is nothing to restart.
  if (found.running.nameSpace.empty()) {
    CurrentLogger().Info("No Brevinode Services was found to restart");
    return {};
  }
  // The client found the namespace over the same connection; reusing it
  // saves a second TLS handshake.
  auto client = proxy::ApplianceKubeClient(target, found.apiClient);
  if (!client) return Fail("unable to connect to Brevinode");
  BREV_CHECK(RestartBrevinodeDeployments(**client));
  if (wait == WaitForRollout::Yes) {
    BREV_CHECK(WaitForBrevinodeRollout(
        **client, std::chrono::seconds(Config().Setting.TimeoutSeconds), clock));
  }
  // Without the wait this says that the restart was requested successfully; the new pods may still
  // be starting.
  CurrentLogger().Info("Successfully restarted Brevinode Services.");
  return {};
}

}  // namespace brev

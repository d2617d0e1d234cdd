/*
 * Turns the state of a namespace's deployments into a few short lines that explain why they are
 * not ready. One Describer is built per call: it picks the deployments, follows each one's
 * selector to its pods and their containers, and ends with the Warning events that match by name.
 * The look-ups share one context, so its time limit covers them together and a slow early request
 * leaves less for later ones. Findings and failed listings are collected in one list, in the order
 * they are met, and each line is cleaned and cut on its way in.
 */
#include "kube/not_ready_reasons.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "common/strings.h"
#include "kube/context.h"
#include "kube/kubeclient.h"

namespace brev {
namespace {

// These caps bound the requests as well as the output: each described deployment costs a pod
// listing, and each crashing container up to two log requests.
constexpr std::size_t kMaxDeployments = 3;
constexpr std::size_t kMaxPods = 3;
constexpr std::size_t kMaxEvents = 3;
constexpr std::size_t kMaxLine = 300;
// Describing follows a wait that has run out of time; it must not become
// a second long wait when the server is slow.
constexpr std::chrono::seconds kLookupLimit{5};

// A missing field and one of the wrong type both give "", so callers need only test for empty
// text.
std::string textAt(const Json& object, std::string_view pointer) {
  return TextField(object, pointer, "").value_or("");
}

// One line of text safe to print: control characters (escape sequences of
// a hostile log line among them) become spaces, and long lines are cut.
std::string plainLine(std::string line) {
  for (char& c : line) {
    // The cast matters where char is signed: bytes of 0x80 and above would be negative, pass as
    // below 0x20, and UTF-8 text would be blanked.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  if (line.size() > kMaxLine) {
    line.resize(kMaxLine);
    line += "...";
  }
  return line;
}

// The last non-empty line of a container log; a JSON line with a "msg"
// is given by its message.
std::string lastLogLine(const std::string& log) {
  // For "a\nb\n\n", `end` is 2 (the b) and `newline` is 1, so the line is the one character from
  // position 2: "b".
  std::size_t end = log.find_last_not_of("\r\n \t");
  if (end == std::string::npos) return "";
  std::size_t newline = log.find_last_of('\n', end);
  std::size_t start = newline == std::string::npos ? 0 : newline + 1;
  std::string line = log.substr(start, end + 1 - start);
  // Parsing without exceptions: a line that is not JSON gives a value that is no object, and is
  // returned unchanged.
  Json parsed = Json::parse(line, nullptr, false);
  if (parsed.is_object() && parsed.contains("msg") && parsed["msg"].is_string()) {
    return parsed["msg"].get<std::string>();
  }
  return line;
}

// Meant for one Describe call: the clock of `ctx_` starts at construction and `lines_` is never
// emptied. The ApiClient is held by reference and must outlive it.
class Describer {
 public:
  Describer(ApiClient& api, std::string nameSpace)
      : api_(api),
        ns_(std::move(nameSpace)),
        ctx_(Context::WithTimeout(Context::Background(), kLookupLimit)) {}

  std::vector<std::string> Describe(const std::string& deploymentName) {
    auto listed = list(ResourcePath("apps/v1", ns_, "deployments"));
    if (!listed) return lines_;
    // These point into `listed`, which must stay alive and unchanged until the deployments have
    // been described.
    std::vector<const Json*> chosen;
    for (const Json& d : *listed) {
      std::string name = textAt(d, "/metadata/name");
      // Without a name, those not ready are chosen; with one, the match is chosen even if it has
      // become ready since the wait ended.
      if (deploymentName.empty() ? !isReady(d) : name == deploymentName) chosen.push_back(&d);
    }
    if (chosen.empty() && !deploymentName.empty()) {
      add(fmt::format("deployment {}/{} does not exist", ns_, deploymentName));
    }
    if (chosen.size() > kMaxDeployments) chosen.resize(kMaxDeployments);
    std::vector<std::string> owners;
    for (const Json* d : chosen) {
      owners.push_back(textAt(*d, "/metadata/name"));
      describeDeployment(*d);
    }
    if (!owners.empty()) describeWarnings(owners);
    return lines_;
  }

 private:
  // A missing replica count means 1, the Kubernetes default, and missing status counts mean 0.
  // With 2 desired, 2 ready and 1 available the deployment is not ready; scaled to 0, it is.
  static bool isReady(const Json& d) {
    int64_t desired = IntegerAt(d, "/spec/replicas", 1);
    return IntegerAt(d, "/status/readyReplicas", 0) >= desired &&
           IntegerAt(d, "/status/availableReplicas", 0) >= desired;
  }

  void add(std::string line) { lines_.push_back(plainLine(std::move(line))); }

  // A failure has already been added as a line when this returns, so callers just stop and must
  // not report it again.
  Result<std::vector<Json>> list(const std::string& path) {
    auto answer = api_.Get(path, &ctx_);
    if (!answer) {
      add(fmt::format("could not look up {}: {}", path, answer.error().message()));
      return Fail(answer.error());
    }
    auto items = ListItems(*answer, fmt::format("the answer to GET {}", path));
    if (!items) add(fmt::format("could not look up {}: {}", path, items.error().message()));
    return items;
  }

  void describeDeployment(const Json& d) {
    std::string name = textAt(d, "/metadata/name");
    add(fmt::format("deployment {}/{}: {} of {} replicas ready", ns_, name,
                    IntegerAt(d, "/status/readyReplicas", 0), IntegerAt(d, "/spec/replicas", 1)));
    const Json* found = FieldAt(d, "/spec/selector");
    std::string selector = found != nullptr ? LabelSelectorText(*found) : std::string();
    // An empty selector would match every pod in the namespace, so no pods are listed then.
    if (selector.empty()) return;
    auto pods = list(ResourcePath("v1", ns_, "pods") + "?labelSelector=" + EscapeQuery(selector));
    if (!pods) return;
    if (pods->empty()) add(fmt::format("deployment {}/{} has no pods", ns_, name));
    for (std::size_t i = 0; i < pods->size() && i < kMaxPods; ++i) describePod((*pods)[i]);
  }

  void describePod(const Json& pod) {
    std::string name = textAt(pod, "/metadata/name");
    std::string phase = textAt(pod, "/status/phase");
    std::string line = fmt::format("pod {}: {}", name, phase.empty() ? "no phase yet" : phase);
    const Json* conditions = FieldAt(pod, "/status/conditions");
    if (conditions != nullptr && conditions->is_array()) {
      for (const Json& c : *conditions) {
        if (textAt(c, "/type") == "PodScheduled" && textAt(c, "/status") == "False") {
          line +=
              fmt::format(", not scheduled: {}: {}", textAt(c, "/reason"), textAt(c, "/message"));
        }
      }
    }
    // Init containers come first because they must finish before the others start. All parts join
    // the pod's single line, so the length cut applies to them together.
    for (const char* key : {"/status/initContainerStatuses", "/status/containerStatuses"}) {
      const Json* statuses = FieldAt(pod, key);
      if (statuses == nullptr || !statuses->is_array()) continue;
      for (const Json& status : *statuses) line += containerPart(name, status);
    }
    add(std::move(line));
  }

  // Returns "" for a ready container. A waiting reason is taken first, then termination, then
  // plain "not ready"; a crash gives, for example, "; container web: CrashLoopBackOff, restarts:
  // 4, last log line: ...".
  std::string containerPart(const std::string& pod, const Json& status) {
    std::string container = textAt(status, "/name");
    std::string reason = textAt(status, "/state/waiting/reason");
    if (reason.empty()) {
      const Json* ready = FieldAt(status, "/ready");
      if (ready != nullptr && ready->is_boolean() && ready->get<bool>()) return "";
      if (FieldAt(status, "/state/terminated") != nullptr) {
        reason = "terminated: " + textAt(status, "/state/terminated/reason");
      } else {
        return fmt::format("; container {} not ready", container);
      }
    }
    std::string part = fmt::format("; container {}: {}", container, reason);
    std::string message = textAt(status, "/state/waiting/message");
    // The rfind from position 0 is a prefix test, which catches the "terminated: ..." reasons
    // built above. Other waiting reasons, such as ImagePullBackOff, show the message instead of a
    // log line.
    if (reason == "CrashLoopBackOff" || reason == "Error" || reason.rfind("terminated", 0) == 0) {
      part += fmt::format(", restarts: {}", IntegerAt(status, "/restartCount", 0));
      std::string last = lastLine(pod, container);
      if (!last.empty()) part += ", last log line: " + last;
    } else if (!message.empty()) {
      part += " (" + message + ")";
    }
    return part;
  }

  // The last line the container wrote: its previous instance's when it
  // restarted, else its current one's.
  std::string lastLine(const std::string& pod, const std::string& container) {
    std::string base = ResourcePath("v1", ns_, "pods", pod) +
                       "/log?container=" + EscapeQuery(container) + "&tailLines=5";
    for (const char* previous : {"&previous=true", ""}) {
      auto log = api_.GetText(base + previous, &ctx_);
      // A log that cannot be read is passed over without a line of its own, unlike a failed
      // listing.
      if (!log) continue;
      std::string line = lastLogLine(*log);
      if (!line.empty()) return line;
    }
    return "";
  }

  // The last Warning events of the deployments and of what they own (their
  // replica sets and pods are named after them).
  void describeWarnings(const std::vector<std::string>& owners) {
    auto events = list(ResourcePath("v1", ns_, "events"));
    if (!events) return;
    auto owned = [&](const std::string& name) {
      return std::any_of(owners.begin(), owners.end(), [&](const std::string& owner) {
        // The dash keeps "web" from claiming "webhook" while still matching "web-5d9c-x2k".
        return name == owner || name.rfind(owner + "-", 0) == 0;
      });
    };
    // Events fill different time fields depending on how they were recorded, so the first
    // non-empty one counts. The timestamps are compared as text, which follows time order down to
    // the second; an event without a time sorts first and is dropped first.
    auto when = [](const Json& e) {
      for (const char* key : {"/lastTimestamp", "/series/lastObservedTime", "/eventTime"}) {
        std::string t = textAt(e, key);
        if (!t.empty()) return t;
      }
      return std::string();
    };
    std::vector<const Json*> warnings;
    for (const Json& e : *events) {
      if (textAt(e, "/type") == "Warning" && owned(textAt(e, "/involvedObject/name"))) {
        warnings.push_back(&e);
      }
    }
    std::stable_sort(warnings.begin(), warnings.end(),
                     [&](const Json* a, const Json* b) { return when(*a) < when(*b); });
    // Keeps the newest: with 5 warnings `first` is 2, and entries 2 to 4 are printed, oldest
    // first. The test avoids an unsigned wrap when there are fewer than the cap.
    std::size_t first = warnings.size() > kMaxEvents ? warnings.size() - kMaxEvents : 0;
    for (std::size_t i = first; i < warnings.size(); ++i) {
      const Json& e = *warnings[i];
      int64_t count = IntegerAt(e, "/count", 1);
      add(fmt::format("Warning {} {}/{}: {}{}", textAt(e, "/reason"),
                      ToLower(textAt(e, "/involvedObject/kind")), textAt(e, "/involvedObject/name"),
                      textAt(e, "/message"), count > 1 ? fmt::format(" (x{})", count) : ""));
    }
  }

  ApiClient& api_;
  std::string ns_;
  Context ctx_;
  std::vector<std::string> lines_;
};

}  // namespace

std::vector<std::string> DescribeNotReady(ApiClient& api, const std::string& nameSpace,
                                          const std::string& deploymentName) {
  return Describer(api, nameSpace).Describe(deploymentName);
}

std::string NotReadyText(const std::vector<std::string>& lines) {
  std::string text;
  // The break comes before each line, so the block can be appended directly to a message.
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

}  // namespace brev

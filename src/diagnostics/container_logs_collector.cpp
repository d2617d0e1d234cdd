/*
 * Walks namespaces, then their pods, and gathers a log or event entry for each pod it reaches. A
 * listing that fails ends the walk with an error, while trouble with a single pod or container
 * costs only its own entry. Log bytes go from the streamer through a sink straight into a numbered
 * spool file, and the entry keeps the path and identity of that file, not its content. The spool
 * files must therefore outlive the collector's run until the entries have been read.
 */
#include "diagnostics/container_logs_collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kube/api_client.h"
#include "log/logger.h"

namespace brev {
namespace {

// Yields "" for a path that is missing or holds something other than a string. The test comes
// before at(), which throws on a const object when the path does not exist.
std::string textAt(const Json& object, const char* pointer) {
  auto p = Json::json_pointer(pointer);
  if (!object.contains(p) || !object.at(p).is_string()) return "";
  return object.at(p).get<std::string>();
}

std::vector<std::string> containerNames(const Json& pod) {
  std::vector<std::string> names;
  auto p = Json::json_pointer("/spec/containers");
  if (!pod.contains(p) || !pod.at(p).is_array()) return names;
  for (const auto& c : pod.at(p)) {
    if (c.is_object() && c.contains("name") && c["name"].is_string()) {
      names.push_back(c["name"].get<std::string>());
    }
  }
  return names;
}

}  // namespace

PodLogStreamer ApiPodLogStreamer(std::shared_ptr<ApiClient> client,
                                 std::optional<std::chrono::seconds> since) {
  return [client, since](const std::string& nameSpace, const std::string& pod,
                         const std::string& container, bool previous,
                         const StreamSink& sink) -> Result<void> {
    std::string path = ResourcePath("v1", nameSpace, "pods", pod) + "/log";
    std::vector<std::string> query;
    // A pod with several containers needs the name; asking with it always
    // is as good for a pod with one.
    if (!container.empty()) query.push_back("container=" + EscapeQuery(container));
    if (previous) query.push_back("previous=true");
    if (since) query.push_back("sinceSeconds=" + std::to_string(since->count()));
    // The first parameter opens the query and later ones join it: container "web" with `previous`
    // gives "/log?container=web&previous=true", and no parameters leave the path bare.
    for (std::size_t i = 0; i < query.size(); ++i) path += (i == 0 ? "?" : "&") + query[i];
    return client->Stream(path, sink, nullptr);
  };
}

Result<void> ContainerLogsCollector::Collect() {
  auto namespaces = kubeClient_->GetAllNamespaces();
  if (!namespaces) {
    CurrentLogger().Debugf("Error: {}", namespaces.error().message());
    return Fail("unable to get namespaces from Brevinode");
  }
  for (const auto& ns : *namespaces) {
    std::string nameSpace = textAt(ns, "/metadata/name");
    auto pods = kubeClient_->GetPods(nameSpace);
    if (!pods) {
      CurrentLogger().Debugf("Error: {}", pods.error().message());
      return Fail("unable to get list of pods from Brevinode");
    }
    for (const auto& pod : *pods) collectPod(nameSpace, pod);
  }
  return {};
}

Result<CollectorEntry> ContainerLogsCollector::spool(const std::string& nameSpace,
                                                     const std::string& pod,
                                                     const std::string& container, bool previous) {
  // The counter rises before the file is opened, so a failed attempt uses up its number and a
  // later log never meets a leftover name.
  std::string path = spoolDir_ + "/log-" + std::to_string(++spooled_);
  // O_EXCL refuses a path that already exists, a symbolic link included, and mode 0600 keeps the
  // log readable by its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("create", path, errno));
  int writeError = 0;
  auto streamed = logs_(nameSpace, pod, container, previous, [&](std::string_view chunk) {
    while (!chunk.empty()) {
      // A write may accept only part of the chunk, so the loop drops what was written and goes on
      // with the rest; returning false asks the streamer to stop.
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        writeError = errno;
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  });
  struct stat st {};
  int statResult = ::fstat(fd, &st);
  ::close(fd);
  // The local write error replaces whatever the streamer reported, since an aborted stream is only
  // its consequence.
  if (writeError != 0) streamed = Fail(SystemError("write", path, writeError));
  if (!streamed || statResult != 0) {
    ::unlink(path.c_str());
    if (!streamed) return Fail(streamed.error());
    return Fail(SystemError("stat", path, errno));
  }
  // Device and inode pin the entry to the very file written here, not just to its path.
  return CollectorEntry::File(path, st.st_dev, st.st_ino);
}

void ContainerLogsCollector::collectPod(const std::string& nameSpace, const Json& pod) {
  std::string podName = textAt(pod, "/metadata/name");
  std::string phase = textAt(pod, "/status/phase");
  std::string base = nameSpace + "-" + podName;
  if (progress_) progress_("container-logs: " + nameSpace + "/" + podName);
  // A pod without a readable phase has "" here and so is treated like a pending or failed one:
  // events, no logs.
  if (phase != "Running" && phase != "Succeeded") {
    auto events = kubeClient_->GetPodEvents(nameSpace, podName);
    if (!events)
      CurrentLogger().Debugf("getting container events failed: {}", events.error().message());
    data_[base + "-events"] = CollectorEntry::Text(events ? *events : "");
    return;
  }
  std::vector<std::string> containers = containerNames(pod);
  // The empty name keeps the loop running once, and the request then goes out without a container
  // parameter.
  if (containers.empty()) containers.push_back("");
  for (const auto& container : containers) {
    // In namespace "shop", pod "cart" with containers "app" and "proxy" gives "shop-cart-app" and
    // "shop-cart-proxy"; with "app" alone it is "shop-cart".
    std::string name = containers.size() > 1 ? base + "-" + container : base;
    auto log = spool(nameSpace, podName, container, false);
    if (!log) {
      CurrentLogger().Debugf("getting container logs failed: {}", log.error().message());
      continue;
    }
    data_[name] = std::move(*log);
    // A container that never restarted has no previous log; the cluster
    // refuses the request, which is no failure of the bundle.
    if (auto previous = spool(nameSpace, podName, container, true); previous) {
      data_[name + "-previous"] = std::move(*previous);
    }
  }
}

}  // namespace brev

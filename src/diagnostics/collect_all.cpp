/*
 * Runs the collectors in parallel, one thread for each, and waits for them all; a Collect that
 * returns an error is logged and does not stop the others.
 */
#include <future>

#include "diagnostics/collector.h"
#include "log/logger.h"

namespace brev {

void CollectAll(const std::vector<std::unique_ptr<Collector>>& collectors,
                const ProgressLine& progress) {
  std::vector<std::future<void>> tasks;
  tasks.reserve(collectors.size());
  for (const auto& collector : collectors) {
    Collector* c = collector.get();
    tasks.push_back(std::async(std::launch::async, [c, &progress] {
      if (progress) progress(c->GetName() + ": collecting...");
      auto collected = c->Collect();
      if (!collected) {
        CurrentLogger().Infof("Collector: {}, collect data failed: {}", c->GetName(),
                              collected.error().message());
      } else {
        CurrentLogger().Infof("Collector: {}, exporting data...", c->GetName());
      }
      if (progress) progress(c->GetName() + ": done");
    }));
  }
  // Waiting here keeps `progress`, captured by reference, valid for the tasks; get also rethrows
  // an exception that escaped one.
  for (auto& task : tasks) task.get();
}

}  // namespace brev

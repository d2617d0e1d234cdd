#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/services.h"
#include "config/configuration.h"
#include "kube/api_client.h"
#include "kube/kubeclient.h"
#include "kube/rest_transport.h"
#include "kube/wait_clock.h"
#include "log/logger.h"

#include "fakes/fake_progress.h"
#include "fakes/fake_transport.h"
#include "fakes/recording_logger.h"
#include "fakes/scoped_config.h"

namespace brev::kube_testing {

using ::brev::testing::FakeTransport;

// Virtual time: sleeping advances it without waiting.
struct FakeClock {
  std::shared_ptr<SteadyClock::time_point> time =
      std::make_shared<SteadyClock::time_point>(SteadyClock::time_point{} + std::chrono::hours(1));
  WaitClock Clock() const {
    WaitClock c;
    auto t = time;
    c.now = [t] { return *t; };
    c.sleep = [t](std::chrono::milliseconds d, const Context&) { *t += d; };
    return c;
  }
  NowFunction Now() const {
    auto t = time;
    return [t] { return *t; };
  }
  double SecondsSince(SteadyClock::time_point start) const {
    return std::chrono::duration<double>(*time - start).count();
  }
};

using ::brev::testing::FakeProgressBar;
using ::brev::testing::FakeSpinner;
using ::brev::testing::RecordingLogger;

inline Json Object(const std::string& name, const std::string& ns = "") {
  Json o{{"metadata", {{"name", name}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  return o;
}

inline Json List(std::vector<Json> items) { return Json{{"items", std::move(items)}}; }

// A deployment wanting `replicas`, all updated, as the controller reports
// it once it has seen the latest spec.
inline Json Deployment(const std::string& name, int replicas, int ready, int available) {
  Json d = Object(name);
  d["metadata"]["generation"] = 1;
  d["spec"]["replicas"] = replicas;
  d["status"] = {{"observedGeneration", 1},
                 {"replicas", replicas},
                 {"updatedReplicas", replicas},
                 {"readyReplicas", ready},
                 {"availableReplicas", available}};
  return d;
}

// A pod in `phase` whose Ready condition is `ready` ("True", "False").
inline Json Pod(const std::string& name, const std::string& phase, const std::string& ready) {
  Json p = Object(name);
  p["status"] = {{"phase", phase},
                 {"conditions", Json::array({{{"type", "Ready"}, {"status", ready}}})}};
  return p;
}

inline Json Status(long code, const std::string& reason, const std::string& message) {
  return Json{{"kind", "Status"},   {"apiVersion", "v1"}, {"status", "Failure"},
              {"message", message}, {"reason", reason},   {"code", code}};
}

// A Kubeclient over a FakeTransport and a FakeClock, with a recording
// logger, a fake spinner and progress bar, and a ten-second time limit.
// SetUp may run again inside a test to start over.
class FakeClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport = std::make_shared<FakeTransport>();
    RestConfig config;
    config.server = "https://127.0.0.1:6443";
    client =
        std::make_unique<Kubeclient>(std::make_shared<ApiClient>(config, transport), clock.Clock());
    logger = std::make_shared<RecordingLogger>();
    SetLogger(logger);
    Config().Setting.TimeoutSeconds = 10;
  }
  void TearDown() override { SetLogger(nullptr); }

  std::shared_ptr<FakeTransport> transport;
  FakeClock clock;
  std::unique_ptr<Kubeclient> client;
  std::shared_ptr<RecordingLogger> logger;
  ScopedService<SpinnerService, FakeSpinner> spinner{std::make_unique<FakeSpinner>()};
  ScopedService<ProgressBar, FakeProgressBar> bar{std::make_unique<FakeProgressBar>()};
  ::brev::testing::ScopedConfig config;
};

}  // namespace brev::kube_testing

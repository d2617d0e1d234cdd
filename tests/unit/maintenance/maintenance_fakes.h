#pragma once

#include <memory>
#include <string>

#include "common/services.h"
#include "config/configuration.h"
#include "fakes/fake_config_utils.h"
#include "fakes/fake_kube_client.h"
#include "fakes/fake_transport.h"
#include "fakes/recording_logger.h"
#include "fakes/scoped_config.h"
#include "log/logger.h"

// The maintenance commands' tests: one world of shared fakes per test.
namespace brev::testing::maint {

// The namespace list of a cluster whose "tarnwick" namespace is in `phase`
// (none when empty).
inline std::string NamespaceList(const std::string& tarnwickPhase) {
  Json items =
      Json::array({{{"metadata", {{"name", "default"}}}, {"status", {{"phase", "Active"}}}}});
  if (!tarnwickPhase.empty()) {
    items.push_back({{"metadata", {{"name", "tarnwick"}}}, {"status", {{"phase", tarnwickPhase}}}});
  }
  return Json{{"kind", "NamespaceList"}, {"items", items}}.dump();
}

// The fakes of one test: a cluster, a transport, the factory over both, the
// prompt, a recording logger and a fresh configuration record.
struct MaintenanceWorld {
  ScopedConfig config;
  std::shared_ptr<FakeKubeClient> cluster = std::make_shared<FakeKubeClient>();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  ScopedService<KubeClientFactory, FakeKubeClientFactory> factory{
      std::make_unique<FakeKubeClientFactory>(cluster, transport)};
  ScopedService<ConfigUtilsService, FakeConfigUtils> prompts{std::make_unique<FakeConfigUtils>()};
  ScopedRecordingLogger log;

  MaintenanceWorld() { Config().Setting.KubeConfig = "/etc/rancher/k3s/k3s.yaml"; }
  MaintenanceWorld(const MaintenanceWorld&) = delete;
  MaintenanceWorld& operator=(const MaintenanceWorld&) = delete;
};

}  // namespace brev::testing::maint

/*
 * Checks how the uninstall command's flags and the cluster's namespaces decide the reported state.
 * The transport is scripted and a fake client factory stands in for the registered one, so no
 * cluster is needed. A case parses flags into a real uninstall command, turns it into a target and
 * hands that to the retriever; the test then looks at the state, the kubeconfig used and the
 * requests sent. Answers must be scripted and the factory registered before the query runs.
 */
#include "lifecycle/state_retriever.h"

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "config/configuration.h"
#include "fakes/fake_kube_client.h"
#include "fakes/scoped_config.h"
#include "kube/kube_client_factory.h"
#include "kube/kube_fakes.h"

namespace brev {
namespace {

using kube_testing::FakeTransport;
using kube_testing::List;
using testing::FakeKubeClientFactory;

// Only the name and the phase are filled in; those two are what tells the table's namespace cases
// apart.
Json ns(const std::string& name, const std::string& phase) {
  return Json{{"metadata", {{"name", name}}}, {"status", {{"phase", phase}}}};
}

// The namespace in the path is the one the cases pass with --namespace, so a request for another
// namespace would not be counted here.
const std::string kStatusPath =
    "/api/v1/namespaces/old/services/http:brev-status-svc:service-port/proxy/activestate";

// An active tarnwick namespace gives VERSION-2, and a terminating or absent one gives TERMINATED,
// without a request to the status service. Only --dev together with --namespace leads to that
// service, whose body then becomes the state.
TEST(GetActiveState, AsksOnlyTheOlderLayoutsStatusService) {
  struct Case {
    const char* name;
    std::vector<Json> namespaces;
    std::string args;
    long statusCode;  // of the status service; 0: not asked
    std::string body;
    std::string state;  // "error: ..." for a failure
    std::string kubeconfig;
  } cases[] = {
      {"no appliance",
       {ns("default", "Active")},
       "",
       0,
       "",
       "TERMINATED",
       "/etc/rancher/k3s/k3s.yaml"},
      {"appliance being removed",
       {ns("tarnwick", "Terminating")},
       "",
       0,
       "",
       "TERMINATED",
       "/etc/rancher/k3s/k3s.yaml"},
      {"current layout",
       {ns("tarnwick", "Active")},
       "",
       0,
       "",
       "VERSION-2",
       "/etc/rancher/k3s/k3s.yaml"},
      {"older layout terminated",
       {},
       "--dev --namespace old",
       200,
       "TERMINATED",
       "TERMINATED",
       "/etc/rancher/k3s/k3s.yaml"},
      {"older layout active",
       {},
       "--dev --namespace old --brev-kubeconfig /tmp/other.yaml",
       200,
       "ACTIVE",
       "ACTIVE",
       "/tmp/other.yaml"},
      {"status service unavailable",
       {},
       "--dev --namespace old",
       503,
       "no endpoints",
       "error: failed getting active state",
       "/etc/rancher/k3s/k3s.yaml"},
      {"development without an override",
       {},
       "--dev",
       0,
       "",
       "TERMINATED",
       "/etc/rancher/k3s/k3s.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedConfig config;
    Config().Setting.KubeConfig = "/etc/rancher/k3s/k3s.yaml";
    auto transport = std::make_shared<FakeTransport>();
    transport->Answer("GET", "/api/v1/namespaces", 200, List(c.namespaces));
    // Scripted only where a request is expected; the count below proves that the other cases send
    // none.
    if (c.statusCode != 0) transport->AnswerRaw("GET", kStatusPath, c.statusCode, c.body);
    ScopedService<KubeClientFactory, FakeKubeClientFactory> factory(
        std::make_unique<FakeKubeClientFactory>(nullptr, transport));

    auto cmd = MakeUninstall();
    cmd->Flags().parse(c.args, false);
    // Parsing alone is not relied on to switch the mode, so the setting is copied from the flag by
    // hand before the query.
    Config().Setting.Development = cmd->FlagChanged("dev");
    auto state = DefaultStateRetriever().GetActiveState(*UninstallTarget(*cmd));
    // A 503 must become an error and not a state; its body, "no endpoints", is not part of the
    // message.
    EXPECT_EQ(state ? *state : "error: " + state.error().message(), c.state);
    // Comparing the whole vector also proves that one client configuration was asked for per
    // query. With --brev-kubeconfig the flag's path replaces the one in the settings.
    EXPECT_EQ(factory->configPaths, std::vector<std::string>{c.kubeconfig});
    bool asked = transport->Count("GET", kStatusPath) > 0;
    EXPECT_EQ(asked, c.statusCode != 0);
    if (asked) {
      // Relies on the status request being the last one sent; a later request would make the
      // header check look at the wrong one.
      auto request = transport->Requests().back();
      std::vector<std::pair<std::string, std::string>> json = {
          {"Accept", "application/json"}, {"Content-type", "application/json"}};
      for (const auto& header : json) {
        EXPECT_NE(std::find(request.headers.begin(), request.headers.end(), header),
                  request.headers.end())
            << header.first;
      }
    }
  }
}

// A refused connection must not look like an empty cluster, which reports TERMINATED: the
// uninstallation would take a running appliance for a removed one.
TEST(GetActiveState, AnUnreachableClusterIsAnError) {
  testing::ScopedConfig config;
  auto transport = std::make_shared<FakeTransport>();
  transport->Refuse("GET", "/api/v1/namespaces");
  ScopedService<KubeClientFactory, FakeKubeClientFactory> factory(
      std::make_unique<FakeKubeClientFactory>(nullptr, transport));
  auto cmd = MakeUninstall();
  EXPECT_FALSE(DefaultStateRetriever().GetActiveState(*UninstallTarget(*cmd)));
}

}  // namespace
}  // namespace brev

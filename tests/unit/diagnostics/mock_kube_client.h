#pragma once

#include <gmock/gmock.h>

#include "fakes/fake_kube_client.h"
#include "kube/kube_client.h"

namespace brev::testing {

// Every cluster operation as a mock, so tests state what the cluster
// answers and check what was asked of it.
class MockKubeClient : public KubeClient {
 public:
  MOCK_METHOD(Result<void>, ApplyDeployment, (const Context&, const Json&, const std::string&),
              (override));
  MOCK_METHOD(Result<void>, CreateNamespace, (const Context&, const Json&), (override));
  MOCK_METHOD(Result<void>, DeleteNamespace, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<std::vector<Json>>, GetAllNamespaces, (), (override));
  MOCK_METHOD(Result<std::vector<Json>>, GetAllBrevinodeProxyConfigMap, (), (override));
  MOCK_METHOD(Result<Json>, GetClusterRole, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<Json>, GetConfigMap, (const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::vector<Json>>, GetDeployments, (const std::string&), (override));
  MOCK_METHOD(Result<Json>, GetJobStatus, (const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<Json>, GetNamespaceByName, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<std::string>, GetPodEvents, (const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<std::string>, GetPodForDeployment, (const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<std::string>, GetPodForJob, (const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<std::string>, GetPodLog, (const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::string>, GetPodStatus, (const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<std::vector<Json>>, GetPods, (const std::string&), (override));
  MOCK_METHOD(Result<std::optional<std::string>>, GetPreviousPodLog,
              (const std::string&, const std::string&), (override));
  MOCK_METHOD(bool, IsDeploymentReady, (const Json&), (override));
  MOCK_METHOD(Result<void>, PodExecCommand,
              (const Context&, const std::vector<std::string>&, const std::string&,
               const std::string&, std::istream*, std::ostream&, std::ostream&),
              (override));
  MOCK_METHOD(Result<void>, RestartAllBrevinodeDeployments, (), (override));
  MOCK_METHOD(Result<void>, RestartDeployment,
              (const Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::string>, SingleScaleDeployment,
              (const Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(void, TailPodLogs,
              (const Context&, const std::string&, const std::string&, LogHandler&), (override));
  MOCK_METHOD(Result<void>, UpdateClusterRole, (const Context&, const Json&), (override));
  MOCK_METHOD(Result<void>, UpdateConfigMap, (const Json&), (override));
  MOCK_METHOD(Result<bool>, VerifyPodReady, (const std::string&, const std::string&), (override));
  MOCK_METHOD(bool, WaitForClusterToBeReady, (), (override));
  MOCK_METHOD(Result<PodWaitResult>, WaitForDeploymentPodReady,
              (const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<bool>, WaitForDeploymentToBeReady,
              (const Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<bool>, WaitForDeploymentsToBeReady, (const Context&, const std::string&),
              (override));
  MOCK_METHOD(Result<PodWaitResult>, WaitForJobPodReady, (const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<void>, WaitForNamespaceTermination, (const Context&, const std::string&),
              (override));
};

}  // namespace brev::testing

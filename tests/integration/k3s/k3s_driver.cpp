// Drives the k3s worker for the sandbox tests until a command of the tool
// does: installs, checks or removes k3s for real (inside the sandbox) with
// the configuration given as options, and records what the installation
// hands to the bootstrap application instead of bootstrapping.
//
//   k3s_driver install|uninstall|installed|version [--install-dir D]
//     [--registry FILE] [--bundle] [--docker] [--distribution NAME]
//     [--url BASE] [--timeout SECONDS] [--settle SECONDS]
//     [--handoff-record FILE]
//
// Exits 0 on success; on failure prints "Error: " and the message on
// standard error and exits 1. Log lines go to standard error.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "config/configuration.h"
#include "host/exec_operator.h"
#include "k3s/k3s_service.h"
#include "k3s/os_worker.h"
#include "kube/kube_client_factory.h"
#include "log/logger.h"

namespace {

using brev::LogLevel;

class StderrLogger : public brev::Logger {
 public:
  void Log(LogLevel level, std::string_view message) override {
    static const char* names[] = {"PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU", "TRAC"};
    std::cerr << names[static_cast<int>(level)] << " " << message << "\n";
  }
  std::FILE* GetLogFileHandler() override { return nullptr; }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

int fail(const std::string& message) {
  std::cerr << "Error: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: k3s_driver install|uninstall|installed|version [options]");
  std::string action = argv[1];
  auto& config = brev::Config();
  config.Setting.Silent = true;
  config.Setting.TimeoutSeconds = 60;
  config.Kubernetes.Version = "v1.30.5+k3s1";
  config.Kubernetes.ClusterCIDR = "10.42.0.0/16";
  config.Kubernetes.ServiceCIDR = "10.43.0.0/16";
  std::string handoffRecord;
  int settleSeconds = 15;
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(option + " needs a value");
      return argv[++i];
    };
    if (option == "--install-dir") {
      config.InstallInfo.InstallDir = value();
    } else if (option == "--registry") {
      config.Setting.HalvexRegistry = true;
      config.Setting.HalvexRegistryData = readFile(value());
    } else if (option == "--bundle") {
      config.Brev.UseBundle = true;
    } else if (option == "--docker") {
      config.Brev.Docker = true;
    } else if (option == "--distribution") {
      config.OsInfo.Distribution = value();
    } else if (option == "--url") {
      config.Kubernetes.K3sInstallURL = value();
    } else if (option == "--timeout") {
      config.Setting.TimeoutSeconds = std::stoi(value());
    } else if (option == "--settle") {
      settleSeconds = std::stoi(value());
    } else if (option == "--handoff-record") {
      handoffRecord = value();
    } else {
      return fail("unknown option " + option);
    }
  }
  brev::SetLogger(std::make_shared<StderrLogger>());

  // The product's worker, with the settle shortened when asked so that the
  // suite pays the full wait once.
  if (settleSeconds != 15) {
    brev::WorkerFactory() = [settleSeconds] {
      auto op = std::make_shared<brev::DefaultExecOperator>();
      auto sleep = [settleSeconds](std::chrono::milliseconds) {
        std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
      };
      return std::make_unique<brev::LinuxWorker>(
          std::make_unique<brev::DefaultK3sService>(op, sleep));
    };
  }

  // Instead of bootstrapping: prove the cluster answers through the
  // kubeconfig the installation answers, and record that answer.
  auto handOver = [&](const brev::InstalledCluster& cluster) -> brev::Result<void> {
    auto client = BREV_TRY(brev::GetKubeClientFactory().NewKubeClient(cluster.kubeconfigPath));
    auto namespaces = BREV_TRY(client->GetAllNamespaces());
    nlohmann::json record = {{"kubeconfig", cluster.kubeconfigPath},
                             {"imageRef", cluster.imageRef},
                             {"namespaces", namespaces.size()}};
    if (!handoffRecord.empty()) std::ofstream(handoffRecord) << record.dump();
    return {};
  };

  auto worker = brev::NewOsWorker();
  if (action == "install") {
    auto artifacts = worker->PrepareK3sDistro();
    if (!artifacts) return fail(artifacts.error().message());
    auto installed = worker->InstallK3sDistro(*artifacts);
    if (!installed) return fail(installed.error().message());
    if (auto handed = handOver(*installed); !handed) return fail(handed.error().message());
  } else if (action == "uninstall") {
    auto removed = worker->UninstallK3sDistro();
    if (!removed) return fail(removed.error().message());
  } else if (action == "installed") {
    auto installed = worker->IsK3sInstalled();
    if (!installed) return fail(installed.error().message());
    std::cout << (*installed ? "true" : "false") << "\n";
  } else if (action == "version") {
    auto version = worker->GetVersion();
    if (!version) return fail(version.error().message());
    std::cout << *version << "\n";
  } else {
    return fail("unknown action " + action);
  }
  return 0;
}

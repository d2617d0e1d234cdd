#include "preflight/grpc_probe_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "preflight/grpc_module/grpc_probe_abi.h"
#include "preflight/http_probe.h"

namespace brev {
namespace {

struct Module {
  BrevctlGrpcDialFn dial = nullptr;
  std::string error;
};

// Next to the executable first (an installed tool ships the module beside
// it), then where this build put it.
std::vector<std::string> moduleCandidates() {
  std::vector<std::string> candidates;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) candidates.push_back((exe.parent_path() / kBrevctlGrpcModuleName).string());
#ifdef BREVCTL_GRPC_PROBE_PATH
  candidates.push_back(BREVCTL_GRPC_PROBE_PATH);
#endif
  return candidates;
}

// Loaded once and never unloaded: gRPC keeps threads of its own.
const Module& loadModule() {
  static Module module;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string reasons;
    for (const std::string& path : moduleCandidates()) {
      if (access(path.c_str(), R_OK) != 0) continue;
      void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        reasons += std::string("; ") + dlerror();
        continue;
      }
      module.dial = reinterpret_cast<BrevctlGrpcDialFn>(dlsym(handle, kBrevctlGrpcDialSymbol));
      if (module.dial != nullptr) return;
      reasons += "; " + path + ": no entry " + kBrevctlGrpcDialSymbol;
    }
    module.error =
        std::string("gRPC probe module ") + kBrevctlGrpcModuleName + " not available" + reasons;
  });
  return module;
}

}  // namespace

Result<void> DialGRPC(const std::string& target, Tls tls, long timeoutMs) {
  const Module& module = loadModule();
  if (module.dial == nullptr) return Fail(module.error);
  // The roots the HTTPS probes trust, so that both kinds of probe agree on
  // which servers are trusted.
  std::string roots = tls == Tls::On ? TrustedRootsPem() : "";
  char error[512] = {};
  if (module.dial(target.c_str(), tls == Tls::On ? 1 : 0, roots.c_str(), timeoutMs, error,
                  sizeof error) != 0) {
    return Fail(error);
  }
  return {};
}

}  // namespace brev

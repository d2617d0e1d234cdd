// The gRPC probe module: built apart from the tool so that only a run of
// the gRPC probe loads the gRPC libraries.
#include <grpcpp/grpcpp.h>

#include <grpc/support/log.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "preflight/grpc_module/grpc_probe_abi.h"

namespace {

const char* stateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

// gRPC writes its own diagnostics (handshake failures, connect errors) to
// standard error, in the middle of the report. The probe's verdict already
// carries what went wrong, so they are dropped.
void silenceGrpcLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function([](gpr_log_func_args*) {});
  });
}

}  // namespace

extern "C" int brevctl_grpc_dial(const char* target, int tls, const char* rootsPem, long timeoutMs,
                                 char* error, std::size_t errorSize) {
  try {
    silenceGrpcLog();
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (tls != 0) {
      grpc::SslCredentialsOptions options;
      if (rootsPem != nullptr) options.pem_root_certs = rootsPem;
      credentials = grpc::SslCredentials(options);
    } else {
      credentials = grpc::InsecureChannelCredentials();
    }
    auto channel = grpc::CreateChannel(target, credentials);
    auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (channel->WaitForConnected(deadline)) return 0;
    std::snprintf(error, errorSize, "context deadline exceeded (last state %s)",
                  stateName(channel->GetState(false)));
    return 1;
  } catch (const std::exception& e) {
    std::snprintf(error, errorSize, "%s", e.what());
    return 1;
  }
}

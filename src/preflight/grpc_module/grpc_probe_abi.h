#pragma once

#include <cstddef>

// The one entry of the gRPC probe module, resolved with dlsym.
//
// Dials `target` ("host:port") over TLS when `tls` is non-zero (trusting
// the PEM roots in `rootsPem`, or gRPC's defaults when empty), otherwise in
// plaintext, and waits up to `timeoutMs` for the channel to connect.
// Returns 0 when connected; otherwise writes a reason into `error`.
extern "C" {
using BrevctlGrpcDialFn = int (*)(const char* target, int tls, const char* rootsPem, long timeoutMs,
                                  char* error, std::size_t errorSize);
int brevctl_grpc_dial(const char* target, int tls, const char* rootsPem, long timeoutMs,
                      char* error, std::size_t errorSize);
}

inline constexpr const char* kBrevctlGrpcDialSymbol = "brevctl_grpc_dial";
inline constexpr const char* kBrevctlGrpcModuleName = "brevctl-grpc-probe.so";

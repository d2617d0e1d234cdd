// Runs the gRPC connectivity probe once, for the tests against a real gRPC
// server:
//
//   grpc_dial_tool HOST:PORT tls|plaintext TIMEOUT_MS
//
// prints "connected" and ends with 0, or prints the probe's error on
// standard error and ends with 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "preflight/grpc_dial.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: grpc_dial_tool HOST:PORT tls|plaintext TIMEOUT_MS\n");
    return 2;
  }
  brev::Tls tls = std::string(argv[2]) == "tls" ? brev::Tls::On : brev::Tls::Off;
  auto dialled = brev::DialGRPC(argv[1], tls, std::atol(argv[3]));
  if (!dialled) {
    std::fprintf(stderr, "%s\n", dialled.error().message().c_str());
    return 1;
  }
  std::printf("connected\n");
  return 0;
}

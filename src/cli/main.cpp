// brevctl: installs, checks, maintains, diagnoses and removes a Brevinode.
#include <openssl/crypto.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/process_arguments.h"
#include "common/secure_memory.h"
#include "config/configuration.h"

int main(int argc, char** argv) {
  using namespace brev;
  // OpenSSL frees its global and per-thread state at exit unless told not
  // to; a probe's abandoned name lookup may outlive the command and still
  // be using it then. The process's end frees everything anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  try {
    // 1. Build the command tree and let the parser pick and run one command.
    //    A command given a secret on its command line overwrites it here.
    RememberProcessArguments(argc, argv);
    auto root = MakeRootCommand();
    int status = Execute(*root, std::vector<std::string>(argv + 1, argv + argc));
    if (status != 0) return status;

    // 2. After a successful run nothing secret stays behind: guarded memory
    //    is purged (the installation zeroes its bootstrap objects itself).
    PurgeGuardedMemory();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: internal error: " << e.what() << "\n";
    return 1;
  }
}

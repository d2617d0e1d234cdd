// A test helper around the key-set reader and the sealed box, for the
// interoperability tests and the benchmark. The passphrase is read from
// standard input (one line), never from the command line.
//
//   dek_tool open FILE               prints the DEK set in hex
//   dek_tool write FILE DEKSET_HEX   writes a key-set file of this project's writer
//   dek_tool selftest FILE           opens, self-tests the first key, prints its ID
//   dek_tool seal PUBLIC_KEY_HEX TEXT prints the sealed box in hex
//   dek_tool time-open FILE RUNS     opens RUNS times, prints the median seconds
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bootstrap/dek_keys.h"
#include "fakes/dek_file_writer.h"

namespace {

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

brev::SecureBytes readPassphrase() {
  std::string line;
  std::getline(std::cin, line);
  brev::SecureBytes passphrase(line);
  brev::SecureZero(line);
  return passphrase;
}

int fail(const brev::Error& error) {
  std::cerr << error.message() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "open") {
    auto set = brev::DecryptDekFile(args[1], readPassphrase());
    if (!set) return fail(set.error());
    std::cout << hex(set->view()) << "\n";
    return 0;
  }
  if (args.size() == 3 && args[0] == "write") {
    brev::SecureBytes passphrase = readPassphrase();
    std::ofstream(args[1], std::ios::binary)
        << brev::testing::WriteDekSetFile(unhex(args[2]), passphrase.view());
    return 0;
  }
  if (args.size() == 2 && args[0] == "selftest") {
    auto set = brev::DecryptDekFile(args[1], readPassphrase());
    if (!set) return fail(set.error());
    auto material = brev::buildDekKeyMaterial(*set);
    if (!material) return fail(material.error());
    if (auto checked = brev::validateDEKRoundTrip(&*material); !checked) {
      return fail(checked.error());
    }
    std::cout << material->ID << "\n";
    return 0;
  }
  if (args.size() == 3 && args[0] == "seal") {
    std::string key = unhex(args[1]);
    std::array<unsigned char, brev::kDekKeySize> publicKey{};
    if (key.size() != publicKey.size()) return fail(brev::Error("public key must be 32 bytes"));
    std::memcpy(publicKey.data(), key.data(), key.size());
    auto sealed = brev::SealAnonymous(args[2], publicKey);
    if (!sealed) return fail(sealed.error());
    std::cout << hex(sealed->view()) << "\n";
    return 0;
  }
  if (args.size() == 3 && args[0] == "time-open") {
    brev::SecureBytes passphrase = readPassphrase();
    std::ifstream in(args[1], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> seconds;
    for (int i = 0; i < std::stoi(args[2]); ++i) {
      auto start = std::chrono::steady_clock::now();
      auto set = brev::OpenDekSet(text, passphrase);
      seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (!set) return fail(set.error());
    }
    std::sort(seconds.begin(), seconds.end());
    std::cout << seconds[seconds.size() / 2] << "\n";
    return 0;
  }
  std::cerr << "usage: dek_tool open|write|selftest|seal|time-open ...\n";
  return 2;
}

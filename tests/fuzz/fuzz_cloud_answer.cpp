// The cloud service's answers, success and error bodies alike, through every
// reader of the pairing: none may crash or exhaust the stack whatever the
// service sends, a code handed to the masker never survives it, and an
// answer that decodes keeps its identifiers in canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bootstrap/cloud_registration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kCode = "PAIR-fuzz-0001";

  if (auto answer = brev::DecodePairingResponse(body)) {
    for (const std::string* id : {&answer->TenantID, &answer->ID}) {
      if (id->size() != 36) std::abort();
    }
  }
  brev::CloudResponse refused{400, std::string(body)};
  brev::Error err =
      brev::handleResponseError(&refused, "failed to register with the cloud", "fuzz", {kCode});
  if (err.message().find(kCode) != std::string::npos) std::abort();
  if (brev::MaskSecretsForLog(body, {kCode}).find(kCode) != std::string::npos) std::abort();
  return 0;
}

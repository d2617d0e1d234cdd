// Reading the cloud's answers: the pairing answer, error bodies, and the
// masking of secrets before any of it is logged. Everything here takes text
// that came from outside, so no JSON is walked before its depth is checked.
#include <cctype>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bootstrap/cloud_registration.h"
#include "common/json_depth.h"
#include "common/secret_names.h"
#include "common/strings.h"
#include "log/logger.h"

namespace brev {
namespace {

// Canonical UUID text (lower-case, 8-4-4-4-12) of `text`, which may also
// be written without hyphens or in upper case.
std::optional<std::string> canonicalUUID(std::string_view text) {
  // The length decides the form: 36 characters must have hyphens, 32 must have none, and any other
  // length is refused.
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both ways: a hyphen outside the four positions, or another character at one of them.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  for (char& c : hex) {
    // The cast matters because these functions are undefined for negative char values, and the
    // text may hold any byte.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // At this point `hex` has exactly 32 digits, so the last part gets the remaining 12.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

// A missing or null field gives an empty list, but a single element that is not text fails the
// whole list.
Result<std::vector<std::string>> stringList(const nlohmann::json& answer, const char* key) {
  std::vector<std::string> out;
  if (!answer.contains(key) || answer[key].is_null()) return out;
  if (!answer[key].is_array()) return Failf("\"{}\" is not a list", key);
  for (const auto& v : answer[key]) {
    if (!v.is_string()) return Failf("\"{}\" holds a value that is not text", key);
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Missing, null and empty text all come back as an empty string, so callers cannot tell them
// apart.
Result<std::string> stringField(const nlohmann::json& answer, const char* key) {
  if (!answer.contains(key) || answer[key].is_null()) return std::string();
  if (!answer[key].is_string()) return Failf("\"{}\" is not text", key);
  return answer[key].get<std::string>();
}

// A missing or empty field becomes the all-zero UUID, while text that is present but malformed is
// an error.
Result<std::string> uuidField(const nlohmann::json& answer, const char* key) {
  std::string text = BREV_TRY(stringField(answer, key));
  if (text.empty()) return std::string("00000000-0000-0000-0000-000000000000");
  auto uuid = canonicalUUID(text);
  if (!uuid) return Failf("\"{}\" is not a UUID: {}", key, Quote(text));
  return *uuid;
}

// Masks in place and recurses once per nesting level, so the caller must have checked the depth
// first.
void maskJson(nlohmann::json& value) {
  if (value.is_array()) {
    for (auto& v : value) maskJson(v);
    return;
  }
  if (!value.is_object()) return;
  // Kubernetes Secret objects hold their values under freely chosen names, which a test of key
  // names would miss. The kind is compared without letter case.
  bool secret = value.contains("kind") && value["kind"].is_string() &&
                ToLower(value["kind"].get<std::string>()) == "secret";
  for (auto& [key, v] : value.items()) {
    // The name test comes first and replaces the whole value, even a list or mapping. Null stays,
    // so the log still shows that the field was unset.
    if (SecretKeyKind(key) && !v.is_null()) {
      v = "***";
    } else if (secret && (key == "data" || key == "stringData") && v.is_object()) {
      // The entry names remain visible; only their values are hidden.
      for (auto& [_, d] : v.items()) d = "***";
    } else {
      maskJson(v);
    }
  }
}

}  // namespace

Result<EdgePairing2Response> DecodePairingResponse(std::string_view body) {
  if (auto depth = CheckJsonDepth(body); !depth) {
    return FailWrap("the cloud's answer is not usable: {}", depth.error());
  }
  // With exceptions turned off, malformed input gives a discarded value, which is tested next.
  nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded()) return Fail("the cloud's answer is not JSON");
  if (!answer.is_object()) return Fail("the cloud's answer is not a JSON object");
  EdgePairing2Response out;
  out.TenantID = BREV_TRY(uuidField(answer, "tenantId"));
  out.ID = BREV_TRY(uuidField(answer, "id"));
  if (answer.contains("bootstrapObjects") && !answer["bootstrapObjects"].is_null()) {
    // Kept as JSON text, whatever its type; DecodeBootstrapObjects is what insists on an array.
    // The parser accepts only valid UTF-8, so dump() does not throw on it here.
    out.BootstrapObjects = answer["bootstrapObjects"].dump();
  }
  out.TrustedCACertificates = BREV_TRY(stringList(answer, "trustedCACertificates"));
  out.TrustedCACertificatesTimestamp =
      BREV_TRY(stringField(answer, "trustedCACertificatesTimestamp"));
  out.AdmissionGPGKeys = BREV_TRY(stringList(answer, "admissionGpgKeys"));
  out.AdmissionPolicyTimestamp = BREV_TRY(stringField(answer, "admissionPolicyTimestamp"));
  out.AdmissionPolicyMode = BREV_TRY(stringField(answer, "admissionPolicyMode"));
  if (answer.contains("admissionCertChains") && !answer["admissionCertChains"].is_null()) {
    const auto& chains = answer["admissionCertChains"];
    if (!chains.is_array()) return Fail("\"admissionCertChains\" is not a list");
    for (const auto& c : chains) {
      if (!c.is_object())
        return Fail("\"admissionCertChains\" holds a value that is not an object");
      CertChainEntry entry;
      // Both fields are optional and come out empty when missing, but one of the wrong type fails
      // the whole answer.
      entry.CertChain = BREV_TRY(stringField(c, "certChain"));
      entry.TrustedIdentities = BREV_TRY(stringList(c, "trustedIdentities"));
      out.AdmissionCertChains.push_back(std::move(entry));
    }
  }
  return out;
}

// Returns the masked message it logged last, or nothing when the body does not have the expected
// form. If the first error says "A" and the last of its args is itself an error body saying "B",
// both are logged and "B" is returned. Only one such level is followed.
std::optional<std::string> logResponseError(std::string_view body,
                                            std::initializer_list<std::string_view> secrets) {
  // The first error's message, from a body of the form
  // {"errors": [{"code": n, "message": "...", "args": [...]}]}.
  auto firstError = [](const nlohmann::json& doc) -> const nlohmann::json* {
    // A discarded document is not an object either, so a body that is not JSON ends here.
    if (!doc.is_object() || !doc.contains("errors") || !doc["errors"].is_array() ||
        doc["errors"].empty() || !doc["errors"][0].is_object()) {
      return nullptr;
    }
    const auto& e = doc["errors"][0];
    if (e.contains("message") && !e["message"].is_string() && !e["message"].is_null()) {
      return nullptr;
    }
    // Points into the document passed in, so the result is usable only while that document lives.
    return &e;
  };
  if (!CheckJsonDepth(body)) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  const nlohmann::json* first = firstError(doc);
  if (first == nullptr) return std::nullopt;
  Logger& log = CurrentLogger();
  // The service may echo what it was sent, the code included.
  std::string chosen = MaskSecretsForLog(first->value("message", ""), secrets);
  log.Error(chosen);
  if (first->contains("args") && (*first)["args"].is_array() && !(*first)["args"].empty()) {
    // Overwriting `chosen` lets the nested message, logged second, become the one reported to the
    // caller.
    if (const nlohmann::json* nested = firstError((*first)["args"].back())) {
      chosen = MaskSecretsForLog(nested->value("message", ""), secrets);
      log.Error(chosen);
    }
  }
  return chosen;
}

// Builds the error for a failed request and logs the masked body at debug level. With the message
// "pairing failed", a null response gives "pairing failed, status: 0"; status 403 with a readable
// cloud message "expired" gives "pairing failed, status: 403 message: expired".
Error handleResponseError(const CloudResponse* response, std::string_view message,
                          std::string_view subject,
                          std::initializer_list<std::string_view> secrets) {
  CurrentLogger().Debugf(
      "{} response: {}", subject,
      response != nullptr ? MaskSecretsForLog(response->body, secrets) : "<nil>");
  std::string base = fmt::format("{}, status: {}", message, response ? response->status : 0);
  if (response == nullptr) return Error(base);
  auto cloudMessage = logResponseError(response->body, secrets);
  if (!cloudMessage) return Error(base);
  return Error(fmt::format("{} message: {}", base, *cloudMessage));
}

// Hides secrets in two passes: first by field name when the text is a JSON object or list, then by
// value wherever one of `secrets` occurs in the result. Plain text gets only the second pass.
std::string MaskSecretsForLog(std::string_view text,
                              std::initializer_list<std::string_view> secrets) {
  std::string out;
  // Too deep to walk safely: nothing of it is shown, as it may hold
  // secrets in fields the masker would have found.
  if (auto depth = CheckJsonDepth(text); !depth) {
    return fmt::format("<{} bytes not shown: {}>", text.size(), depth.error().message());
  }
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  // A bare JSON number or string has no fields to mask, so it is kept exactly as it came.
  if (!doc.is_discarded() && doc.is_structured()) {
    maskJson(doc);
    out = doc.dump();
  } else {
    out = std::string(text);
  }
  for (std::string_view secret : secrets) {
    // An empty secret would match at every position.
    if (secret.empty()) continue;
    // Searching resumes 3 characters on, just past the inserted "***", so a secret made of
    // asterisks cannot match its own replacement forever. With the secret "1234", "code 1234 used"
    // becomes "code *** used".
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

}  // namespace brev

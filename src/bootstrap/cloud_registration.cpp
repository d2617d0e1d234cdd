/*
 * Trades a one-time code for bootstrap objects and adapts them to this host. RegisterWithCloud and
 * RecoverInCloud share pairWithCloud, which prepares the DEK set and a key pair, posts the body
 * built by a Marshal function, decodes the answer and sends the object text through a chain of
 * edits. Each edit returns a whole new JSON text, which advance puts in place of the wiped old
 * one. The seed from GenerateKeyPair reaches the objects through getCredentials and
 * addCredentialsSecretToBootstrapObjects. Request bodies and credentials are written by hand
 * through SecretText and appendJsonString.
 */
#include "bootstrap/cloud_registration.h"

#include <sodium.h>

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bootstrap/dek_keys.h"
#include "bootstrap/object_edits.h"
#include "common/scope_guard.h"
#include "common/strings.h"
#include "config/configuration.h"
#include "host/step_display.h"
#include "keys/base64.h"
#include "log/logger.h"

namespace brev {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Appends `s` as a JSON string the way the service's own encoder writes
// it: HTML-sensitive characters and the two JavaScript line separators
// escaped, so a body is the same bytes whoever builds it.
void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9).
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      // The mask 0xfe lets both A8 and A9 pass, so they are told apart here. A string cut off
      // after E2 80 fails the i + 2 bound and is copied unchanged.
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

// Builds a body in one pre-sized buffer (no reallocation leaves a copy of
// a secret behind), moves it into guarded memory and wipes the buffer.
class SecretText {
 public:
  // The capacity must cover the finished text: growth would move it to a new block and leave the
  // old one unwiped. Callers compute it with worstCase.
  explicit SecretText(std::size_t capacity) { text_.reserve(capacity); }
  ~SecretText() { SecureZero(text_); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  std::string& text() { return text_; }
  // Call once, after the last append. The destructor still wipes the buffer on a way out that
  // never gets here.
  SecureBytes Take() {
    SecureBytes out(std::string_view{text_});
    SecureZero(text_);
    return out;
  }

 private:
  std::string text_;
};

// Room for `parts` escaped at worst (six bytes per byte) plus keys.
std::size_t worstCase(std::initializer_list<std::string_view> parts) {
  // The 256 covers braces and key names, the 16 the quotes of a value with room to spare. Values
  // of 20, 30 and 113 bytes give 256 + 136 + 196 + 694 = 1282.
  std::size_t n = 256;
  for (auto p : parts) n += p.size() * 6 + 16;
  return n;
}

std::string base64(const unsigned char* data, std::size_t size) {
  return Base64Standard(std::string_view(reinterpret_cast<const char*>(data), size));
}

// Overwrites every string of a decoded tree before it is destroyed.
void zeroStrings(OrderedJson& value) {
  // get_ref refers to the string inside the tree, so its own bytes are overwritten;
  // get<std::string>() would wipe only a copy.
  if (value.is_string()) {
    SecureZero(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& v : value) zeroStrings(v);
  }
}

// Replaces `objects` by the result of an edit, wiping the previous bytes,
// which may hold credentials or keys.
Result<void> advance(std::string& objects, Result<std::string> edited) {
  if (!edited) return Fail(edited.error());
  // The edit was an argument of this call, so it has finished reading the old text. On failure the
  // text stays, and the caller's scope guard wipes it.
  SecureZero(objects);
  objects = std::move(*edited);
  return {};
}

enum class Pairing { Registration, Recovery };

// Texts that differ between the two kinds. `failed` is both a log prefix and the start of returned
// errors; `idLine` is a format string and must keep its single {}.
struct PairingTexts {
  const char* start;
  const char* failed;
  const char* subject;
  const char* success;
  const char* idLine;
};

PairingTexts textsFor(Pairing kind) {
  if (kind == Pairing::Registration) {
    return {"Registering with cloud...", "failed to register with the cloud", "cloud registration",
            "Brevinode registration successful", "Brevinode Registration id={}"};
  }
  return {"Recover in cloud...", "recovery failed in cloud", "cloud recovery",
          "Brevinode recovery successful", "Brevinode Recovery id={}"};
}

// Runs one pairing in a fixed order: local checks, key generation, a single POST, then the edits.
// `code` is a view, so its text must outlive the call.
Result<std::string> pairWithCloud(Pairing kind, std::string_view code,
                                  const std::string& apiBaseURL) {
  Logger& log = CurrentLogger();
  const Configuration& config = Config();
  const PairingTexts texts = textsFor(kind);

  log.Info(texts.start);
  auto& display = Services::Get<StepDisplay>();
  display.ActivityStarted();
  // The indicator goes on every way out of a pairing call.
  ScopeExit stopSpinner([&display] { display.ActivityEnded(); });

  // Everything that can fail without the cloud fails before the code is
  // spent: a pairing code works only once.
  SecureBytes dekSet;
  std::optional<DekInfo> dekInfo;
  const bool withDek = !config.Brev.DEK.empty();
  if (withDek) {
    dekSet = BREV_TRY(DecryptDekFile(config.Brev.DEK, config.Brev.Passphrase.bytes()));
    // Registration announces the public key, so the pair is tested first. Recovery sends only a
    // flag and needs no key material.
    if (kind == Pairing::Registration) {
      dekKeyMaterial material = BREV_TRY(buildDekKeyMaterial(dekSet));
      BREV_CHECK(validateDEKRoundTrip(&material));
      if (!material.PublicKey) return Fail("invalid DEK key material");
      dekInfo = DekInfo{material.ID, *material.PublicKey};
    }
  }

  auto keys = GenerateKeyPair();
  if (!keys) {
    log.Errorf("could not generate credentials: {}", keys.error().message());
    return Fail(keys.error());
  }

  SecureBytes body;
  std::string url = apiBaseURL;
  std::vector<std::pair<std::string, std::string>> headers = {{"Accept", "application/json"}};
  if (kind == Pairing::Registration) {
    Registration2Request request{code, config.Brev.BrevLocation, keys->PublicKeyPEM,
                                 config.HSM.IsConfigured() ? "HSM" : "SOFTWARE", dekInfo};
    body = MarshalRegistrationRequest(request);
    url += kRegistrationPath;
    headers.emplace_back("TarnwickVersion", "2");
  } else {
    RecoveryRequest request{code, config.Brev.BrevLocation, keys->PublicKeyPEM, withDek};
    body = MarshalRecoveryRequest(request);
    url += kRecoveryPath;
  }

  auto response = PostCloudJson(url, headers, body.view());
  // Stops the indicator before the outcome is logged. The scope guard calls this again on return,
  // so a second call must do no harm.
  display.ActivityEnded();
  body = SecureBytes();

  // A placeholder until the status is known. It is replaced for every 2xx answer and read only for
  // those, so its text is never reported.
  Result<EdgePairing2Response> decoded = Fail("no answer");
  if (response && response->status >= 200 && response->status <= 299) {
    decoded = DecodePairingResponse(response->body);
  }
  // Catches a failed exchange and a 2xx answer that cannot be decoded. A 503 with an HTML page
  // passes on to handleResponseError, because its body was never decoded.
  if (!response || (response->status >= 200 && response->status <= 299 && !decoded)) {
    const Error& err = response ? decoded.error() : response.error();
    // A decoding error quotes the answer, which may echo the code.
    std::string masked = MaskSecretsForLog(err.message(), {code});
    log.Errorf("{}: {}", texts.failed, masked);
    return Fail(masked);
  }
  if (response->status < 200 || response->status > 299) {
    return Fail(handleResponseError(&*response, texts.failed, texts.subject, {code}));
  }
  EdgePairing2Response& answer = *decoded;
  // An answer can decode well and still lack the objects, so a 2xx status alone does not mean
  // success.
  if (!answer.BootstrapObjects) {
    log.Errorf("{}, unexpected format: {}", texts.failed,
               MaskSecretsForLog(response->body, {code}));
    return Fail(texts.failed);
  }
  log.Info(texts.success);

  std::string tokenURI = apiBaseURL + fmt::format("/v1/oauth2/v2.0/{}/token", answer.TenantID);
  auto credentials =
      getCredentials(answer.ID, answer.TenantID, keys->Seed, keys->PublicKeyPEM, tokenURI);
  if (!credentials) {
    log.Errorf("failed to create credentials object: {}", credentials.error().message());
    return Fail(credentials.error());
  }
  keys->Seed = SecureBytes();

  std::string objects = std::move(*answer.BootstrapObjects);
  // From here on `objects` holds the credentials: wipe it on every way out.
  bool keepObjects = false;
  ScopeExit wipe([&] {
    if (!keepObjects) SecureZero(objects);
  });

  // This edit fills a Secret the cloud must already have sent; it adds none, so a list without
  // that Secret fails here.
  if (auto r = advance(objects, addCredentialsSecretToBootstrapObjects(objects, *credentials));
      !r) {
    log.Errorf("failed to add credentials object to bootstrap: {}", r.error().message());
    return Fail(r.error());
  }
  *credentials = SecureBytes();

  // Goes in only at registration, where the request also named HSM as the encryption type.
  if (kind == Pairing::Registration && config.HSM.IsConfigured()) {
    BREV_CHECK(advance(objects, addHsmConfigSecretToBootstrapObjects(
                                    objects, config.HSM.PartitionLabel,
                                    config.HSM.PartitionSerialNumber, config.HSM.Pin.bytes())));
  }
  // Both kinds store the DEK secrets. The set decrypted before the request is reused here.
  if (withDek) {
    BREV_CHECK(advance(objects, addDekSecretToBootstrapObjects(objects, dekSet)));
  }
  if (auto r = advance(objects,
                       updateConfigMapTrustedCACertificates(objects, answer.TrustedCACertificates,
                                                            answer.TrustedCACertificatesTimestamp));
      !r) {
    log.Errorf("failed to update trusted CA certificates configMap objects to bootstrap: {}",
               r.error().message());
    return Fail(r.error());
  }
  // A failure even in this last edit returns no objects at all: the guard wipes the partly edited
  // text.
  if (auto r = advance(objects, addAdmissionKeysAndCertsToBootstrapObjects(
                                    objects, answer.AdmissionCertChains, answer.AdmissionGPGKeys,
                                    answer.AdmissionPolicyMode, answer.AdmissionPolicyTimestamp));
      !r) {
    log.Errorf("failed to add admission cert chains to bootstrap: {}", r.error().message());
    return Fail(r.error());
  }
  log.Debugf(fmt::runtime(texts.idLine), answer.ID);
  // Set after the last step that can fail, so every earlier return still wipes the text.
  keepObjects = true;
  return objects;
}

}  // namespace

// Writes the keys in a fixed order. A new string field must also be listed in the worstCase call,
// or the buffer may grow and leave a copy of the code behind.
SecureBytes MarshalRegistrationRequest(const Registration2Request& request) {
  std::string dekKey = request.Dek ? base64(request.Dek->PublicKey.data(), 32) : std::string();
  SecretText body(
      worstCase({request.PairingCode, request.Location, request.PublicKey, request.EncryptionType,
                 request.Dek ? request.Dek->EdgeEncryptionKeyID : "", dekKey}));
  std::string& out = body.text();
  out += "{\"pairingCode\":";
  appendJsonString(out, request.PairingCode);
  out += ",\"location\":";
  appendJsonString(out, request.Location);
  out += ",\"publicKey\":";
  appendJsonString(out, request.PublicKey);
  out += ",\"encryptionType\":";
  appendJsonString(out, request.EncryptionType);
  if (request.Dek) {
    out += ",\"dekInfo\":{\"edgeEncryptionKeyId\":";
    appendJsonString(out, request.Dek->EdgeEncryptionKeyID);
    out += ",\"publicKey\":";
    appendJsonString(out, dekKey);
    out += "}";
  }
  out += "}";
  return body.Take();
}

// The flag is missing from worstCase because true or false fits into its fixed allowance.
SecureBytes MarshalRecoveryRequest(const RecoveryRequest& request) {
  SecretText body(worstCase({request.RecoveryCode, request.Location, request.PublicKey}));
  std::string& out = body.text();
  out += "{\"recoveryCode\":";
  appendJsonString(out, request.RecoveryCode);
  out += ",\"location\":";
  appendJsonString(out, request.Location);
  out += ",\"publicKey\":";
  appendJsonString(out, request.PublicKey);
  out += ",\"recoverWithDek\":";
  out += request.RecoverWithDEK ? "true" : "false";
  out += "}";
  return body.Take();
}

Result<ClientKeyPair> GenerateKeyPair() {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return Fail("failed to initialise the key generator");
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
  SecureBytes secretKey(crypto_sign_SECRETKEYBYTES);
  if (secretKey.size() != crypto_sign_SECRETKEYBYTES) return Fail("failed to allocate a key");
  if (crypto_sign_keypair(publicKey.data(), secretKey.data()) != 0) {
    return Fail("failed to generate an Ed25519 key pair");
  }
  ClientKeyPair pair;
  pair.Seed = SecureBytes(crypto_sign_SEEDBYTES);
  // libsodium's 64-byte secret key is the 32-byte seed followed by the public key, so the seed
  // alone can rebuild the pair.
  crypto_sign_ed25519_sk_to_seed(pair.Seed.data(), secretKey.data());
  // The full private key is not needed beyond its seed.
  secretKey = SecureBytes();

  // SubjectPublicKeyInfo for Ed25519: a fixed prefix, then the 32 key bytes.
  static constexpr unsigned char kPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                              0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  std::array<unsigned char, sizeof(kPrefix) + crypto_sign_PUBLICKEYBYTES> der{};
  std::memcpy(der.data(), kPrefix, sizeof(kPrefix));
  std::memcpy(der.data() + sizeof(kPrefix), publicKey.data(), publicKey.size());
  // 12 prefix bytes and 32 key bytes make 44, which encode to 60 characters. The loop below,
  // splitting at 64, therefore writes one line.
  std::string b64 = base64(der.data(), der.size());
  pair.PublicKeyPEM = "-----BEGIN PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) pair.PublicKeyPEM += b64.substr(i, 64) + "\n";
  pair.PublicKeyPEM += "-----END PUBLIC KEY-----\n";
  return pair;
}

Result<SecureBytes> getCredentials(const std::string& clientID, const std::string& tenantID,
                                   const SecureBytes& seed, const std::string& publicKeyPEM,
                                   const std::string& accessTokenURI) {
  if (seed.size() != crypto_sign_SEEDBYTES) {
    return Failf("invalid private key seed length: {}", seed.size());
  }
  SecureBytes privateKey = Base64Secret(seed.view());
  SecretText json(worstCase({clientID, tenantID, accessTokenURI, privateKey.view(), publicKeyPEM}));
  std::string& out = json.text();
  out += "{\"clientId\":";
  appendJsonString(out, clientID);
  out += ",\"tenantId\":";
  appendJsonString(out, tenantID);
  out += ",\"accessTokenUri\":";
  appendJsonString(out, accessTokenURI);
  out += ",\"privateKey\":";
  appendJsonString(out, privateKey.view());
  out += ",\"publicKey\":";
  appendJsonString(out, publicKeyPEM);
  out += "}";
  return json.Take();
}

Result<std::string> addCredentialsSecretToBootstrapObjects(const std::string& objects,
                                                           const SecureBytes& credentials) {
  // The last argument turns exceptions off: a parse error gives a discarded value, caught below
  // together with valid JSON that is not an array.
  OrderedJson list = OrderedJson::parse(objects, nullptr, false);
  if (list.is_discarded() || !list.is_array()) {
    return Fail("bootstrap objects are not a JSON array");
  }
  // Runs on every return, and after dump has built the returned text, so wiping the tree cannot
  // damage the result.
  ScopeExit zero([&list] { zeroStrings(list); });
  for (std::size_t i = 0; i < list.size(); ++i) {
    OrderedJson& object = list[i];
    if (!object.is_object()) return Failf("bootstrap object {} is not a JSON object", i);
    // contains must come first, since operator[] on a mutable object would insert a null member
    // for a missing key.
    if (!object.contains("kind") || !object["kind"].is_string()) {
      return Failf("bootstrap object {} has no kind", i);
    }
    if (ToLower(object["kind"].get<std::string>()) != "secret") continue;
    const auto* name = object.contains("metadata") && object["metadata"].is_object() &&
                               object["metadata"].contains("name") &&
                               object["metadata"]["name"].is_string()
                           ? object["metadata"]["name"].get_ptr<const std::string*>()
                           : nullptr;
    if (name == nullptr) return Failf("bootstrap secret {} has no name", i);
    if (*name != "client-credentials") continue;
    SecureBytes encoded = Base64Secret(credentials.view());
    // Starts from an empty object, so no entry sent under data survives.
    object["data"] = OrderedJson::object();
    // Kubernetes expects Secret data in Base64. The seed is thus encoded twice: inside the
    // credentials JSON, then again with the whole text.
    object["data"]["client-credentials.json"] = std::string(encoded.view());
    return list.dump();
  }
  // An empty array ends here too.
  return Fail("failed to find credentials secret object");
}

Result<std::string> RegisterWithCloud(std::string_view pairingCode, const std::string& apiBaseURL) {
  return pairWithCloud(Pairing::Registration, pairingCode, apiBaseURL);
}

Result<std::string> RecoverInCloud(std::string_view recoveryCode, const std::string& apiBaseURL) {
  return pairWithCloud(Pairing::Recovery, recoveryCode, apiBaseURL);
}

}  // namespace brev

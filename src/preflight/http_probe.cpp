#include "preflight/http_probe.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/curl_library.h"
#include "common/https_policy.h"
#include "common/regular_file.h"
#include "common/strings.h"

namespace brev {
namespace {

std::string reasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string issuerOf(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, X509_get_issuer_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

struct Transfer {
  const CurlLibrary* lib = nullptr;
  CURL* curl = nullptr;
  std::string statusLine;
  std::string issuer;
};

// Headers arrive while the connection is open, so this is where the
// server's certificate is still at hand. Behind a proxy the first status
// line is the proxy's answer to CONNECT, before any TLS with the server;
// the certificate is taken at each status line that has a TLS session
// under it, so the last one, the server's own answer, decides.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  if (HasPrefix(line, "HTTP/")) {
    transfer->statusLine = TrimSpace(line);
    const curl_tlssessioninfo* session = nullptr;
    if (transfer->lib->GetInfo<CURLINFO_TLS_SSL_PTR>(transfer->curl, &session) == CURLE_OK &&
        session != nullptr && session->backend == CURLSSLBACKEND_OPENSSL &&
        session->internals != nullptr) {
      SSL* ssl = static_cast<SSL*>(session->internals);
      if (X509* certificate = SSL_get1_peer_certificate(ssl)) {
        transfer->issuer = issuerOf(certificate);
        X509_free(certificate);
      }
    }
  }
  return size * count;
}

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

namespace {

// A bundle of every public root is a few hundred kilobytes.
constexpr std::size_t kMaxRootsFileBytes = 16 << 20;

// The file's text, or "" for anything that is not a readable regular file
// of sensible size: a FIFO named by SSL_CERT_FILE must not hold the probes.
std::string readWhole(const std::string& path) {
  auto text = ReadRegularFile(path, kMaxRootsFileBytes);
  return text ? *text : std::string();
}

// OpenSSL looks a directory's certificates up by subject hash, so only
// files named that way are trusted there; anything else in it (the
// original .pem files the hash names link to, CRLs) is not read.
bool isHashedCertificateName(const std::string& name) {
  static const std::regex hashed("[0-9a-f]{8}\\.[0-9]+");
  return std::regex_match(name, hashed);
}

// The PEM certificate blocks of `text`, each whole.
std::vector<std::string> pemBlocks(const std::string& text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> blocks;
  for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    std::size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    end += kEnd.size();
    blocks.push_back(text.substr(at, end - at));
    at = end;
  }
  return blocks;
}

}  // namespace

std::string TrustedRootsPem() {
  std::string pem;
  std::string file = TrustedRootsFile();
  if (!file.empty()) pem = readWhole(file);
  const char* dirs = std::getenv("SSL_CERT_DIR");
  if (dirs == nullptr || *dirs == '\0') return pem;
  std::set<std::string> seen;
  for (const auto& block : pemBlocks(pem)) seen.insert(block);
  for (const std::string& dir : Split(dirs, ':')) {
    if (dir.empty()) continue;
    std::error_code ec;
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (isHashedCertificateName(entry.path().filename().string())) names.push_back(entry.path());
    }
    std::sort(names.begin(), names.end());
    for (const auto& path : names) {
      for (auto& block : pemBlocks(readWhole(path.string()))) {
        if (!seen.insert(block).second) continue;
        if (!pem.empty() && pem.back() != '\n') pem += '\n';
        pem += block + "\n";
      }
    }
  }
  return pem;
}

Result<HttpProbeResponse> SendProbeRequest(const HttpProbeRequest& request) {
  const CurlLibrary& lib = *BREV_TRY(LoadCurl());
  const char* method = request.method == HttpMethod::Get ? "Get" : "Head";

  Transfer transfer;
  transfer.lib = &lib;
  transfer.curl = lib.easyInit();
  if (transfer.curl == nullptr)
    return Failf("{} \"{}\": cannot create a request", method, request.url);
  CURL* curl = transfer.curl;
  char errorText[CURL_ERROR_SIZE] = {};
  lib.SetOpt<CURLOPT_URL>(curl, request.url.c_str());
  lib.SetOpt<CURLOPT_ERRORBUFFER>(curl, errorText);
  lib.SetOpt<CURLOPT_NOSIGNAL>(curl, 1L);  // probes run on many threads
  lib.SetOpt<CURLOPT_TIMEOUT_MS>(curl, request.totalTimeoutMs);
  if (request.connectTimeoutMs > 0)
    lib.SetOpt<CURLOPT_CONNECTTIMEOUT_MS>(curl, request.connectTimeoutMs);
  if (request.method == HttpMethod::Head) lib.SetOpt<CURLOPT_NOBODY>(curl, 1L);
  const OutboundHttpsSettings https = OutboundHttpsFor(request.url);
  ApplyOutboundHttps(lib, curl, https);
  lib.SetOpt<CURLOPT_HEADERFUNCTION>(curl, onHeader);
  lib.SetOpt<CURLOPT_HEADERDATA>(curl, &transfer);
  lib.SetOpt<CURLOPT_WRITEFUNCTION>(curl, discardBody);

  CURLcode rc = lib.easyPerform(curl);
  HttpProbeResponse response;
  lib.GetInfo<CURLINFO_RESPONSE_CODE>(curl, &response.statusCode);
  lib.easyCleanup(curl);
  if (rc != CURLE_OK) {
    std::string reason = errorText[0] != '\0' ? errorText : lib.easyStrerror(rc);
    return Failf("{} \"{}\": {}", method, request.url, reason);
  }

  std::string phrase = reasonPhrase(response.statusCode);
  if (phrase.empty()) {
    // "HTTP/1.1 418 I'm a teapot": the phrase after the code.
    auto parts = transfer.statusLine.find(' ');
    auto phraseStart =
        parts == std::string::npos ? parts : transfer.statusLine.find(' ', parts + 1);
    if (phraseStart != std::string::npos) phrase = transfer.statusLine.substr(phraseStart + 1);
  }
  response.status = phrase.empty() ? std::to_string(response.statusCode)
                                   : fmt::format("{} {}", response.statusCode, phrase);
  response.certificateIssuer = transfer.issuer;
  return response;
}

}  // namespace brev

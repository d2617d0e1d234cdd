#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/secure_memory.h"
#include "kube/rest_transport.h"

namespace brev {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loopback servers (the local k3s) never go through the operator's proxy,
// whatever the proxy variables say; everything else follows them.
bool isLoopbackServer(const std::string& server) {
  auto schemeEnd = server.find("://");
  std::string rest = schemeEnd == std::string::npos ? server : server.substr(schemeEnd + 3);
  std::string host;
  if (!rest.empty() && rest[0] == '[') {
    host = rest.substr(1, rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find_first_of(":/"));
  }
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

std::string goMethodName(const std::string& method) {
  if (method.empty()) return method;
  std::string out(1, method[0]);
  for (size_t i = 1; i < method.size(); ++i) {
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
  }
  return out;
}

// Answers larger than this are not an API object this program asks for: a
// server (or something posing as one) that keeps sending is cut off rather
// than allowed to fill the memory. Streamed bodies (logs) are handed on
// piece by piece and never collected, so they are not bounded here.
constexpr std::size_t kMaxBodyBytes = 64u << 20;

// How the transport is shared between threads. libcurl allows an easy
// handle, and a connection cache, to be used by one thread at a time only.
// So each exchange takes a handle of its own from a pool and gives it back
// afterwards; a handle keeps its own connections, so a command's requests
// one after another reuse one kept-alive connection, and requests under
// way at once each have their own. What the handles share is only what
// libcurl allows to be shared across threads under locks: TLS sessions
// (a new connection resumes rather than repeats the handshake) and DNS
// answers.
class SharedCache {
 public:
  SharedCache() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCache::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCache::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~SharedCache() { curl_share_cleanup(share_); }
  SharedCache(const SharedCache&) = delete;
  SharedCache& operator=(const SharedCache&) = delete;
  CURLSH* handle() { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCache*>(self)->mutexes_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCache*>(self)->mutexes_[static_cast<size_t>(data) % kLocks].unlock();
  }
  static constexpr size_t kLocks = 16;
  CURLSH* share_;
  std::array<std::mutex, kLocks> mutexes_;
};

struct Exchange {
  CURL* curl = nullptr;
  const RestRequest* request = nullptr;
  const StreamSink* sink = nullptr;
  RestResponse* response = nullptr;
  bool stoppedBySink = false;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
  if (ex->sink != nullptr && status >= 200 && status < 300) {
    if (!(*ex->sink)(std::string_view(data, n))) {
      ex->stoppedBySink = true;
      return 0;
    }
    return n;
  }
  if (ex->response->body.size() + n > kMaxBodyBytes) {
    ex->tooLarge = true;
    return 0;
  }
  if (ex->request->sensitiveAnswer) {
    AppendWiping(ex->response->body, std::string_view(data, n));
  } else {
    ex->response->body.append(data, n);
  }
  return n;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(userdata);
  return ex->request->context != nullptr && ex->request->context->Done() ? 1 : 0;
}

class CurlTransport : public RestTransport {
 public:
  CurlTransport(const RestConfig& config, TransportLimits limits)
      : config_(config), limits_(limits), loopback_(isLoopbackServer(config.server)) {}

  ~CurlTransport() override {
    for (CURL* c : idle_) curl_easy_cleanup(c);
  }

  Result<RestResponse> Do(const RestRequest& request) override { return perform(request, nullptr); }
  Result<RestResponse> Stream(const RestRequest& request, const StreamSink& sink) override {
    return perform(request, &sink);
  }

 private:
  CURL* acquire() {
    std::lock_guard lock(poolMutex_);
    if (!idle_.empty()) {
      CURL* c = idle_.back();
      idle_.pop_back();
      curl_easy_reset(c);
      return c;
    }
    return curl_easy_init();
  }
  void release(CURL* c) {
    std::lock_guard lock(poolMutex_);
    idle_.push_back(c);
  }

  void configureTls(CURL* c) {
    curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    if (config_.insecureSkipTLSVerify) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!config_.caData.empty()) {
      curl_blob ca{const_cast<char*>(config_.caData.data()), config_.caData.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    }
    if (!config_.clientCertData.empty()) {
      curl_blob cert{const_cast<char*>(config_.clientCertData.data()),
                     config_.clientCertData.size(), CURL_BLOB_COPY};
      curl_blob key{const_cast<char*>(config_.clientKeyData.data()), config_.clientKeyData.size(),
                    CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
      curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
    }
  }

  Result<RestResponse> perform(const RestRequest& request, const StreamSink* sink) {
    initCurlOnce();
    CURL* c = acquire();
    if (c == nullptr) return Fail("failed to create an HTTP handle");
    std::string url = config_.server + request.path;
    RestResponse response;
    Exchange ex{c, &request, sink, &response, false};
    char errorText[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_SHARE, cache_.handle());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connectTimeout.count()));
    if (sink == nullptr) {
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stallTimeout.count()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (loopback_) curl_easy_setopt(c, CURLOPT_PROXY, "");
    configureTls(c);

    curl_slist* headers = nullptr;
    std::string auth;
    if (!config_.bearerToken.empty()) {
      auth = "Authorization: Bearer " + config_.bearerToken;
      headers = curl_slist_append(headers, auth.c_str());
    }
    bool hasAccept = false;
    std::vector<std::string> lines;
    for (const auto& [name, value] : request.headers) {
      if (strcasecmp(name.c_str(), "Accept") == 0) hasAccept = true;
      lines.push_back(name + ": " + value);
    }
    if (!hasAccept) lines.push_back("Accept: application/json");
    lines.push_back("User-Agent: brevctl");
    lines.push_back("Expect:");
    for (const auto& line : lines) headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

    CURLcode code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    // Header values may carry tokens: wipe every copy made here, curl's too.
    for (curl_slist* h = headers; h != nullptr; h = h->next) SecureZero(h->data, strlen(h->data));
    curl_slist_free_all(headers);
    for (auto& line : lines) SecureZero(line);
    if (!auth.empty()) std::fill(auth.begin(), auth.end(), '\0');
    // The handle keeps pointers to this call's locals; drop them before reuse.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    release(c);

    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && ex.stoppedBySink)) return response;
    if (code == CURLE_ABORTED_BY_CALLBACK && request.context != nullptr) {
      std::string why = request.context->Err();
      return Fail(
          Error(fmt::format("{} \"{}\": {}", goMethodName(request.method), url,
                            why.empty() ? "context canceled" : why))
              .WithKind(why == "context deadline exceeded" ? "DeadlineExceeded" : "Canceled"));
    }
    if (ex.tooLarge) {
      return Fail(Error(fmt::format("{} \"{}\": the answer is larger than {} MiB",
                                    goMethodName(request.method), url, kMaxBodyBytes >> 20))
                      .WithKind("Transport"));
    }
    std::string detail = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    return Fail(Error(fmt::format("{} \"{}\": {}", goMethodName(request.method), url, detail))
                    .WithKind("Transport"));
  }

  RestConfig config_;
  TransportLimits limits_;
  bool loopback_;
  SharedCache cache_;
  std::mutex poolMutex_;
  std::vector<CURL*> idle_;
};

}  // namespace

std::shared_ptr<RestTransport> NewCurlTransport(const RestConfig& config, TransportLimits limits) {
  initCurlOnce();
  return std::make_shared<CurlTransport>(config, limits);
}

}  // namespace brev

#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/curl_library.h"
#include "common/secure_memory.h"
#include "kube/rest_transport.h"

namespace brev {
namespace {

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
  explicit SharedCache(const CurlLibrary& curl) : curl_(curl), share_(curl.shareInit()) {
    curl_.ShareSetOpt<CURLSHOPT_LOCKFUNC>(share_, &SharedCache::lock);
    curl_.ShareSetOpt<CURLSHOPT_UNLOCKFUNC>(share_, &SharedCache::unlock);
    curl_.ShareSetOpt<CURLSHOPT_USERDATA>(share_, static_cast<void*>(this));
    curl_.ShareSetOpt<CURLSHOPT_SHARE>(share_, CURL_LOCK_DATA_SSL_SESSION);
    curl_.ShareSetOpt<CURLSHOPT_SHARE>(share_, CURL_LOCK_DATA_DNS);
  }
  ~SharedCache() { curl_.shareCleanup(share_); }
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
  const CurlLibrary& curl_;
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
  const CurlLibrary* lib = nullptr;
};

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  size_t n = size * count;
  long status = 0;
  ex->lib->GetInfo<CURLINFO_RESPONSE_CODE>(ex->curl, &status);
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
  CurlTransport(const CurlLibrary& curl, const RestConfig& config, TransportLimits limits)
      : curl_(curl),
        config_(config),
        limits_(limits),
        loopback_(isLoopbackServer(config.server)),
        cache_(curl) {}

  ~CurlTransport() override {
    for (CURL* c : idle_) curl_.easyCleanup(c);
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
      curl_.easyReset(c);
      return c;
    }
    return curl_.easyInit();
  }
  void release(CURL* c) {
    std::lock_guard lock(poolMutex_);
    idle_.push_back(c);
  }

  void configureTls(CURL* c) {
    curl_.SetOpt<CURLOPT_SSLVERSION>(c, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (config_.insecureSkipTLSVerify) {
      curl_.SetOpt<CURLOPT_SSL_VERIFYPEER>(c, 0L);
      curl_.SetOpt<CURLOPT_SSL_VERIFYHOST>(c, 0L);
    } else if (!config_.caData.empty()) {
      curl_blob ca{const_cast<char*>(config_.caData.data()), config_.caData.size(), CURL_BLOB_COPY};
      curl_.SetOpt<CURLOPT_CAINFO_BLOB>(c, &ca);
    }
    if (!config_.clientCertData.empty()) {
      curl_blob cert{const_cast<char*>(config_.clientCertData.data()),
                     config_.clientCertData.size(), CURL_BLOB_COPY};
      curl_blob key{const_cast<char*>(config_.clientKeyData.data()), config_.clientKeyData.size(),
                    CURL_BLOB_COPY};
      curl_.SetOpt<CURLOPT_SSLCERTTYPE>(c, "PEM");
      curl_.SetOpt<CURLOPT_SSLCERT_BLOB>(c, &cert);
      curl_.SetOpt<CURLOPT_SSLKEYTYPE>(c, "PEM");
      curl_.SetOpt<CURLOPT_SSLKEY_BLOB>(c, &key);
    }
  }

  Result<RestResponse> perform(const RestRequest& request, const StreamSink* sink) {
    CURL* c = acquire();
    if (c == nullptr) return Fail("failed to create an HTTP handle");
    std::string url = config_.server + request.path;
    RestResponse response;
    Exchange ex{c, &request, sink, &response, false};
    ex.lib = &curl_;
    char errorText[CURL_ERROR_SIZE] = {0};

    curl_.SetOpt<CURLOPT_SHARE>(c, cache_.handle());
    curl_.SetOpt<CURLOPT_URL>(c, url.c_str());
    curl_.SetOpt<CURLOPT_CUSTOMREQUEST>(c, request.method.c_str());
    if (request.method == "HEAD") curl_.SetOpt<CURLOPT_NOBODY>(c, 1L);
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH") {
      curl_.SetOpt<CURLOPT_POSTFIELDS>(c, request.body.data());
      curl_.SetOpt<CURLOPT_POSTFIELDSIZE_LARGE>(c, static_cast<curl_off_t>(request.body.size()));
    }
    curl_.SetOpt<CURLOPT_NOSIGNAL>(c, 1L);
    curl_.SetOpt<CURLOPT_ERRORBUFFER>(c, errorText);
    curl_.SetOpt<CURLOPT_CONNECTTIMEOUT>(c, static_cast<long>(limits_.connectTimeout.count()));
    if (sink == nullptr) {
      curl_.SetOpt<CURLOPT_LOW_SPEED_LIMIT>(c, 1L);
      curl_.SetOpt<CURLOPT_LOW_SPEED_TIME>(c, static_cast<long>(limits_.stallTimeout.count()));
    }
    curl_.SetOpt<CURLOPT_WRITEFUNCTION>(c, &onBody);
    curl_.SetOpt<CURLOPT_WRITEDATA>(c, &ex);
    curl_.SetOpt<CURLOPT_NOPROGRESS>(c, 0L);
    curl_.SetOpt<CURLOPT_XFERINFOFUNCTION>(c, &onProgress);
    curl_.SetOpt<CURLOPT_XFERINFODATA>(c, &ex);
    curl_.SetOpt<CURLOPT_ACCEPT_ENCODING>(c, "");
    if (loopback_) curl_.SetOpt<CURLOPT_PROXY>(c, "");
    configureTls(c);

    curl_slist* headers = nullptr;
    std::string auth;
    if (!config_.bearerToken.empty()) {
      auth = "Authorization: Bearer " + config_.bearerToken;
      headers = curl_.slistAppend(headers, auth.c_str());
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
    for (const auto& line : lines) headers = curl_.slistAppend(headers, line.c_str());
    curl_.SetOpt<CURLOPT_HTTPHEADER>(c, headers);

    CURLcode code = curl_.easyPerform(c);
    curl_.GetInfo<CURLINFO_RESPONSE_CODE>(c, &response.status);
    // Header values may carry tokens: wipe every copy made here, curl's too.
    for (curl_slist* h = headers; h != nullptr; h = h->next) SecureZero(h->data, strlen(h->data));
    curl_.slistFreeAll(headers);
    for (auto& line : lines) SecureZero(line);
    if (!auth.empty()) std::fill(auth.begin(), auth.end(), '\0');
    // The handle keeps pointers to this call's locals; drop them before reuse.
    curl_.SetOpt<CURLOPT_ERRORBUFFER>(c, nullptr);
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
    std::string detail = errorText[0] != '\0' ? errorText : curl_.easyStrerror(code);
    return Fail(Error(fmt::format("{} \"{}\": {}", goMethodName(request.method), url, detail))
                    .WithKind("Transport"));
  }

  const CurlLibrary& curl_;
  RestConfig config_;
  TransportLimits limits_;
  bool loopback_;
  SharedCache cache_;
  std::mutex poolMutex_;
  std::vector<CURL*> idle_;
};

// Without libcurl no exchange can be made; every request says why.
class UnavailableTransport : public RestTransport {
 public:
  explicit UnavailableTransport(Error error) : error_(std::move(error)) {}
  Result<RestResponse> Do(const RestRequest&) override { return Fail(error_); }
  Result<RestResponse> Stream(const RestRequest&, const StreamSink&) override {
    return Fail(error_);
  }

 private:
  Error error_;
};

}  // namespace

std::shared_ptr<RestTransport> NewCurlTransport(const RestConfig& config, TransportLimits limits) {
  auto curl = LoadCurl();
  if (!curl) return std::make_shared<UnavailableTransport>(curl.error());
  return std::make_shared<CurlTransport>(**curl, config, limits);
}

}  // namespace brev

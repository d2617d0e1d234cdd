// The gRPC connectivity probe, without a gRPC library: the connection a
// channel needs before its first call is TCP, TLS with ALPN "h2" (or
// plaintext) and HTTP/2's connection preface, and that is what is checked.
#include "preflight/grpc_dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/strings.h"
#include "preflight/http_probe.h"
#include "preflight/ip_ranges.h"
#include "preflight/url_parts.h"

namespace brev {
namespace {

using Clock = std::chrono::steady_clock;

// HTTP/2's client connection preface, then an empty SETTINGS frame.
constexpr unsigned char kClientPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr unsigned char kFrameSettings = 0x4;
constexpr unsigned char kFrameGoAway = 0x7;
constexpr unsigned char kFlagAck = 0x1;
constexpr size_t kFrameHeaderSize = 9;
constexpr uint32_t kMaxSettingsPayload = 16384;

struct HostPort {
  std::string host;  // an IPv6 literal without brackets
  std::string port;
};

Result<HostPort> splitTarget(const std::string& target) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos || colon + 1 == target.size())
    return Failf("address {}: missing port in address", target);
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return HostPort{host, target.substr(colon + 1)};
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready for `events`; false when the deadline passed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = remainingMs(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int ready = poll(&p, 1, ms);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// The addresses of `host`. A name is looked up on a thread of its own so
// that a slow resolver cannot hold the probe past its deadline; the lookup
// is abandoned then, and finishes (and frees) on its own.
Result<std::vector<sockaddr_storage>> resolve(const HostPort& where, Clock::time_point deadline) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int status = 0;
    std::vector<sockaddr_storage> addresses;
  };
  auto lookup = std::make_shared<Lookup>();
  auto run = [lookup, where](int flags) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* list = nullptr;
    int status = getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &list);
    std::lock_guard lock(lookup->mutex);
    lookup->status = status;
    for (addrinfo* a = list; status == 0 && a != nullptr; a = a->ai_next) {
      sockaddr_storage address{};
      std::memcpy(&address, a->ai_addr, a->ai_addrlen);
      lookup->addresses.push_back(address);
    }
    if (list != nullptr) freeaddrinfo(list);
    lookup->finished = true;
    lookup->done.notify_all();
  };
  run(AI_NUMERICHOST | AI_NUMERICSERV);
  if (lookup->status != 0) {
    lookup->finished = false;
    std::thread(run, AI_NUMERICSERV).detach();
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; }))
      return Failf("lookup {}: timed out", where.host);
  }
  std::lock_guard lock(lookup->mutex);
  if (lookup->status != 0) return Failf("lookup {}: {}", where.host, gai_strerror(lookup->status));
  return lookup->addresses;
}

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A non-blocking TCP connection to the first address of `where` that
// accepts one before the deadline.
Result<Socket> connectTcp(const HostPort& where, Clock::time_point deadline) {
  auto addresses = BREV_TRY(resolve(where, deadline));
  std::string reason = "no address";
  for (const sockaddr_storage& address : addresses) {
    Socket socket(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.Fd() < 0) {
      reason = std::strerror(errno);
      continue;
    }
    socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::connect(socket.Fd(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      if (errno != EINPROGRESS) {
        reason = std::strerror(errno);
        continue;
      }
      if (!waitFor(socket.Fd(), POLLOUT, deadline)) return Fail("connect: timed out");
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(socket.Fd(), SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        reason = std::strerror(error);
        continue;
      }
    }
    return socket;
  }
  return Failf("dial tcp {}: {}", JoinHostPort(where.host, where.port), reason);
}

// One connection's byte stream, over TLS once Secure has succeeded.
class Stream {
 public:
  explicit Stream(Socket socket) : socket_(std::move(socket)) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
  }

  Result<void> Secure(const std::string& host, Clock::time_point deadline);
  Result<void> Write(const unsigned char* data, size_t size, Clock::time_point deadline);
  // Reads exactly `size` bytes.
  Result<void> Read(unsigned char* data, size_t size, Clock::time_point deadline);
  // Reads up to and including the empty line that ends an HTTP head.
  Result<std::string> ReadHead(Clock::time_point deadline);

 private:
  // Waits for what a TLS call that returned `rc` wants; false on a failure
  // or at the deadline.
  bool retryTls(int rc, Clock::time_point deadline) {
    int error = SSL_get_error(ssl_, rc);
    if (error == SSL_ERROR_WANT_READ) return waitFor(socket_.Fd(), POLLIN, deadline);
    if (error == SSL_ERROR_WANT_WRITE) return waitFor(socket_.Fd(), POLLOUT, deadline);
    return false;
  }

  Socket socket_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The roots the HTTPS probes trust, so that both kinds of probe agree on
// which servers are trusted; the library's default paths when none is
// found.
bool loadTrustedRoots(SSL_CTX* context) {
  std::string pem = TrustedRootsPem();
  if (pem.empty()) return SSL_CTX_set_default_verify_paths(context) == 1;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  int loaded = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++loaded;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  return loaded > 0;
}

std::string tlsReason(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fmt::format("tls: {}", what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fmt::format("tls: {}: {}", what, text);
}

Result<void> Stream::Secure(const std::string& host, Clock::time_point deadline) {
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) return Fail(tlsReason("cannot create a context"));
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  if (!loadTrustedRoots(context_)) return Fail(tlsReason("no trusted roots"));
  // gRPC speaks HTTP/2 only, so "h2" is the only protocol offered
  // (SSL_CTX_set_alpn_protos returns 0 on success).
  static const unsigned char h2[] = {2, 'h', '2'};
  if (SSL_CTX_set_alpn_protos(context_, h2, sizeof h2) != 0)
    return Fail(tlsReason("cannot offer h2"));
  ssl_ = SSL_new(context_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_.Fd()) != 1)
    return Fail(tlsReason("cannot create a connection"));
  in6_addr scratch{};
  bool literal = inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
                 inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  }
  for (;;) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    if (!retryTls(rc, deadline)) {
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Failf("tls: certificate verify failed: {}", X509_verify_cert_error_string(verify));
      }
      return Fail(tlsReason("handshake failed"));
    }
  }
  const unsigned char* selected = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &selected, &length);
  if (length != 2 || std::memcmp(selected, "h2", 2) != 0)
    return Fail("tls: the server did not agree to HTTP/2 (ALPN h2)");
  return {};
}

Result<void> Stream::Write(const unsigned char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (ssl_ != nullptr) {
      size_t written = 0;
      int rc = SSL_write_ex(ssl_, data, size, &written);
      if (rc != 1) {
        if (!retryTls(rc, deadline)) return Fail(tlsReason("write failed"));
        continue;
      }
      data += written;
      size -= written;
      continue;
    }
    ssize_t n = ::send(socket_.Fd(), data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(socket_.Fd(), POLLOUT, deadline)) return Fail("write: timed out");
    } else {
      return Failf("write: {}", std::strerror(errno));
    }
  }
  return {};
}

Result<void> Stream::Read(unsigned char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (ssl_ != nullptr) {
      size_t got = 0;
      int rc = SSL_read_ex(ssl_, data, size, &got);
      if (rc != 1) {
        if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN)
          return Fail("read: connection closed");
        if (!retryTls(rc, deadline)) return Fail(tlsReason("read failed"));
        continue;
      }
      data += got;
      size -= got;
      continue;
    }
    ssize_t n = ::recv(socket_.Fd(), data, size, 0);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n == 0) {
      return Fail("read: connection closed");
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!waitFor(socket_.Fd(), POLLIN, deadline)) return Fail("read: timed out");
    } else {
      return Failf("read: {}", std::strerror(errno));
    }
  }
  return {};
}

Result<std::string> Stream::ReadHead(Clock::time_point deadline) {
  std::string head;
  // Byte by byte, so nothing after the head is consumed.
  while (!HasSuffix(head, "\r\n\r\n")) {
    if (head.size() > 16384) return Fail("proxy: answer too long");
    unsigned char c = 0;
    BREV_CHECK(Read(&c, 1, deadline));
    head += static_cast<char>(c);
  }
  return head;
}

// Whether NO_PROXY/no_proxy exempts `host`: "*", the host itself, a domain
// it lies in ("example.com" or ".example.com"), or an address range.
bool exemptFromProxy(const std::string& host) {
  const char* list = std::getenv("NO_PROXY");
  if (list == nullptr || *list == '\0') list = std::getenv("no_proxy");
  if (list == nullptr) return false;
  std::string name = ToLower(host);
  for (std::string entry : Split(list, ',')) {
    entry = ToLower(TrimSpace(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (auto inside = IPInCIDR(name, entry); inside && *inside) return true;
      continue;
    }
    if (entry.front() == '.') entry = entry.substr(1);
    if (name == entry || HasSuffix(name, "." + entry)) return true;
  }
  return false;
}

// "user:p%40ss" as written in a proxy URL, decoded.
std::string percentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A connection to `where`, tunnelled through the environment's HTTPS proxy
// when one is set for it, as gRPC clients do.
Result<Socket> openTunnel(const HostPort& where, std::unique_ptr<Stream>& stream,
                          Clock::time_point deadline) {
  std::string target = JoinHostPort(where.host, where.port);
  std::string proxy = exemptFromProxy(where.host) ? "" : EnvironmentProxyFor("https://" + target);
  if (proxy.empty()) return connectTcp(where, deadline);
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto scheme = proxy.find("://");
  std::string rest = proxy.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  std::string credentials;
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
  }
  HostPort proxyAt;
  if (rest.find(']') != std::string::npos || rest.find(':') != std::string::npos) {
    auto split = splitTarget(rest);
    if (!split || !HasSuffix(rest, ":" + split->port)) split = HostPort{rest, "80"};
    proxyAt = *split;
  } else {
    proxyAt = {rest, "80"};
  }
  if (ToLower(proxy.substr(0, scheme)) != "http")
    return Failf("proxy {}: only http proxies can tunnel gRPC", proxyAt.host);
  stream = std::make_unique<Stream>(BREV_TRY(connectTcp(proxyAt, deadline)));
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!credentials.empty())
    request += "Proxy-Authorization: Basic " + base64(percentDecoded(credentials)) + "\r\n";
  request += "\r\n";
  BREV_CHECK(stream->Write(reinterpret_cast<const unsigned char*>(request.data()), request.size(),
                           deadline));
  std::string head = BREV_TRY(stream->ReadHead(deadline));
  std::string status = head.substr(0, head.find("\r\n"));
  if (!HasPrefix(status, "HTTP/1.") || status.substr(8, 5) != " 200 ")
    return Failf("proxy: CONNECT {}: {}", target, status);
  return Socket();
}

// One attempt: connected, secured when asked, and the server's SETTINGS
// received in answer to the preface.
Result<void> attempt(const HostPort& where, Tls tls, Clock::time_point deadline) {
  std::unique_ptr<Stream> stream;
  Socket direct = BREV_TRY(openTunnel(where, stream, deadline));
  if (stream == nullptr) stream = std::make_unique<Stream>(std::move(direct));
  if (tls == Tls::On) BREV_CHECK(stream->Secure(where.host, deadline));

  std::vector<unsigned char> hello(kClientPreface, kClientPreface + sizeof kClientPreface - 1);
  hello.insert(hello.end(), {0, 0, 0, kFrameSettings, 0, 0, 0, 0, 0});
  BREV_CHECK(stream->Write(hello.data(), hello.size(), deadline));

  // The server's preface is a SETTINGS frame, first of all; anything else
  // (an HTTP/1.1 answer, say) is not an HTTP/2 server.
  unsigned char header[kFrameHeaderSize];
  BREV_CHECK(stream->Read(header, sizeof header, deadline));
  uint32_t length = (uint32_t{header[0]} << 16) | (uint32_t{header[1]} << 8) | header[2];
  if (header[3] != kFrameSettings || (header[4] & kFlagAck) != 0 || length % 6 != 0 ||
      length > kMaxSettingsPayload) {
    return Fail("http2: the server's first frame is not SETTINGS");
  }
  std::vector<unsigned char> payload(length);
  if (length > 0) BREV_CHECK(stream->Read(payload.data(), length, deadline));

  // Acknowledge and leave politely; the connection is not used further.
  const unsigned char goodbye[] = {0,
                                   0,
                                   0,
                                   kFrameSettings,
                                   kFlagAck,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   8,
                                   kFrameGoAway,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0};
  (void)stream->Write(goodbye, sizeof goodbye, deadline);
  return {};
}

}  // namespace

Result<void> DialGRPC(const std::string& target, Tls tls, long timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto where = splitTarget(target);
  // gRPC's connection back-off: 1 s, growing by 1.6 each time, give or
  // take a fifth.
  // Seeded from the clock: the jitter only keeps retries apart, and
  // std::random_device needs /dev/urandom, which a chroot may lack.
  std::minstd_rand random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  double backoffSeconds = 1.0;
  for (;;) {
    Clock::time_point started = Clock::now();
    if (where && attempt(*where, tls, deadline)) return {};
    ERR_clear_error();
    if (Clock::now() >= deadline) break;
    auto retryAt = started + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(backoffSeconds * jitter(random)));
    backoffSeconds *= 1.6;
    if (retryAt >= deadline) {
      std::this_thread::sleep_until(deadline);
      return Fail("context deadline exceeded (last state TRANSIENT_FAILURE)");
    }
    std::this_thread::sleep_until(retryAt);
  }
  return Fail("context deadline exceeded (last state CONNECTING)");
}

}  // namespace brev

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

// Servers on 127.0.0.1 for the network probes: each accepts connections on
// its own thread and hands them to a handler; destroying it stops them.
namespace brev::testing {

class LoopbackServer {
 public:
  using Handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    // A client that rejects the certificate hangs up while the handler is
    // still writing; that must fail the write, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    for (std::thread& t : workers_) t.join();
    for (int fd : connections_) close(fd);
    close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string Port() const { return std::to_string(port_); }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stopping_) {
        if (fd >= 0) close(fd);
        return;
      }
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { handler_(fd, stopping_); });
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

// Reads an HTTP request head (up to the blank line) from `read`.
template <class Read>
std::string readRequestHead(Read read) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && read(&c, 1) == 1) head += c;
  return head;
}

// Answers every request with `statusLine` and no body.
inline LoopbackServer::Handler HttpAnswer(std::string statusLine) {
  return [statusLine](int fd, const std::atomic<bool>&) {
    readRequestHead([fd](char* c, int n) { return static_cast<int>(::read(fd, c, n)); });
    std::string response = statusLine + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] auto n = ::write(fd, response.data(), response.size());
  };
}

// Takes the connection and never says a word.
inline LoopbackServer::Handler Silence() {
  return [](int fd, const std::atomic<bool>&) {
    char buffer[256];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  };
}

// Speaks just enough HTTP/2 for a gRPC channel to become ready: the
// server's SETTINGS frame, then it reads until the client leaves.
inline LoopbackServer::Handler Http2Peer() {
  return [](int fd, const std::atomic<bool>&) {
    const unsigned char settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    [[maybe_unused]] auto n = ::write(fd, settings, sizeof settings);
    char buffer[1024];
    bool acked = false;
    while (::read(fd, buffer, sizeof buffer) > 0) {
      if (!acked) {
        const unsigned char ack[9] = {0, 0, 0, 4, 1, 0, 0, 0, 0};
        n = ::write(fd, ack, sizeof ack);
        acked = true;
      }
    }
  };
}

// Reads a CONNECT request from `fd` and accepts it; the port asked for
// (the host is taken to be 127.0.0.1), or 0 for any other request.
inline int AnswerConnect(int fd) {
  std::string head =
      readRequestHead([fd](char* c, int n) { return static_cast<int>(::read(fd, c, n)); });
  if (head.rfind("CONNECT ", 0) != 0) return 0;
  auto colon = head.find(':', 8);
  auto space = head.find(' ', 8);
  if (colon == std::string::npos || space == std::string::npos || colon > space) return 0;
  int port = std::atoi(head.substr(colon + 1, space - colon - 1).c_str());
  const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  [[maybe_unused]] auto n = ::write(fd, established, sizeof established - 1);
  return port;
}

// A plain CONNECT proxy: it tunnels the bytes to 127.0.0.1 untouched, so
// TLS runs end to end between the client and the server.
inline LoopbackServer::Handler TunnellingProxy() {
  return [](int fd, const std::atomic<bool>& stopping) {
    int port = AnswerConnect(fd);
    if (port <= 0) return;
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      pollfd ends[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
      char buffer[4096];
      while (!stopping) {
        if (poll(ends, 2, 100) < 0) break;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
          if (ends[i].revents == 0) continue;
          ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
          closed = n <= 0 || ::write(ends[1 - i].fd, buffer, static_cast<size_t>(n)) != n;
        }
        if (closed) break;
      }
    }
    close(upstream);
  };
}

// A certificate authority and a 127.0.0.1 server certificate it issued.
struct TestPKI {
  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* serverKey = nullptr;
  X509* server = nullptr;

  // `issuer` is a list of (field, value), most general first, e.g.
  // {{"C","US"},{"O","Amazon"},{"CN","Amazon RSA 2048 M02"}}.
  explicit TestPKI(const std::vector<std::pair<std::string, std::string>>& issuer) {
    caKey = EVP_EC_gen("P-256");
    ca = X509_new();
    X509_set_version(ca, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(ca), 1);
    X509_gmtime_adj(X509_getm_notBefore(ca), -3600);
    X509_gmtime_adj(X509_getm_notAfter(ca), 86400);
    X509_set_pubkey(ca, caKey);
    X509_NAME* name = X509_get_subject_name(ca);
    for (const auto& [field, value] : issuer) {
      X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    }
    X509_set_issuer_name(ca, name);
    addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(ca, caKey, EVP_sha256());

    serverKey = EVP_EC_gen("P-256");
    server = X509_new();
    X509_set_version(server, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(server), 2);
    X509_gmtime_adj(X509_getm_notBefore(server), -3600);
    X509_gmtime_adj(X509_getm_notAfter(server), 86400);
    X509_set_pubkey(server, serverKey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(server), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(server, name);
    addExtension(server, ca, NID_subject_alt_name, "IP:127.0.0.1");
    X509_sign(server, caKey, EVP_sha256());
  }
  ~TestPKI() {
    X509_free(server);
    EVP_PKEY_free(serverKey);
    X509_free(ca);
    EVP_PKEY_free(caKey);
  }
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  std::string CaPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, ca);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
  }

  // A TLS server answering every request with `statusLine`.
  LoopbackServer::Handler HttpsAnswer(std::string statusLine) const {
    return [this, statusLine](int fd, const std::atomic<bool>&) { serveTls(fd, statusLine); };
  }

  // A proxy that accepts CONNECT and then, instead of tunnelling, answers
  // the TLS handshake itself with a certificate from this authority: the
  // re-signing kind found in corporate networks.
  LoopbackServer::Handler InterceptingProxy(std::string statusLine) const {
    return [this, statusLine](int fd, const std::atomic<bool>&) {
      if (testing::AnswerConnect(fd) > 0) serveTls(fd, statusLine);
    };
  }

  // A TLS server that agrees on HTTP/2 by ALPN, as a gRPC server does, and
  // speaks just enough of it for a channel to become ready.
  LoopbackServer::Handler Http2TlsPeer() const {
    return [this](int fd, const std::atomic<bool>&) {
      SSL_CTX* context = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(context, server);
      SSL_CTX_use_PrivateKey(context, serverKey);
      SSL_CTX_set_alpn_select_cb(
          context,
          [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
             unsigned int inLength, void*) {
            static const unsigned char h2[] = {2, 'h', '2'};
            unsigned char* selected = nullptr;
            if (SSL_select_next_proto(&selected, outLength, h2, sizeof h2, in, inLength) !=
                OPENSSL_NPN_NEGOTIATED) {
              return SSL_TLSEXT_ERR_ALERT_FATAL;
            }
            *out = selected;
            return SSL_TLSEXT_ERR_OK;
          },
          nullptr);
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        const unsigned char settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
        SSL_write(ssl, settings, sizeof settings);
        char buffer[1024];
        bool acked = false;
        while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
          if (!acked) {
            const unsigned char ack[9] = {0, 0, 0, 4, 1, 0, 0, 0, 0};
            SSL_write(ssl, ack, sizeof ack);
            acked = true;
          }
        }
      }
      SSL_free(ssl);
      SSL_CTX_free(context);
    };
  }

  // The name OpenSSL looks this authority up by in a certificate
  // directory ("1a2b3c4d.0").
  std::string CaHashName() const { return fmt::format("{:08x}.0", X509_subject_name_hash(ca)); }

  void serveTls(int fd, const std::string& statusLine) const {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, server);
    SSL_CTX_use_PrivateKey(context, serverKey);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      readRequestHead([ssl](char* c, int n) { return SSL_read(ssl, c, n); });
      std::string response = statusLine + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, response.data(), static_cast<int>(response.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
  }

 private:
  static void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
};

}  // namespace brev::testing

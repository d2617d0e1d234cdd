// Command execution in a pod over the API server's WebSocket remote-command
// protocol (v5.channel.k8s.io, else v4.channel.k8s.io).
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/json_depth.h"
#include "config/configuration.h"
#include "kube/api_error.h"
#include "kube/interruptible_input.h"
#include "kube/kube_client_factory.h"
#include "kube/kubeclient.h"
#include "log/logger.h"

namespace brev {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr const char* kContainer = "brev-diagnostic-tools";
// TCP connect, TLS handshake and WebSocket upgrade together.
constexpr std::chrono::seconds kOpenLimit{30};
constexpr unsigned char kStdin = 0;
constexpr unsigned char kStdout = 1;
constexpr unsigned char kStderr = 2;
constexpr unsigned char kError = 3;
constexpr unsigned char kClose = 255;

struct Endpoint {
  std::string host;
  std::string port;
};

Result<Endpoint> endpointOf(const std::string& server) {
  auto schemeEnd = server.find("://");
  if (schemeEnd == std::string::npos || server.substr(0, schemeEnd) != "https") {
    return Failf("exec needs an https server address, not {}", server);
  }
  std::string rest = server.substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find('/'));
  Endpoint e;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    e.host = rest.substr(1, close - 1);
    e.port = close + 2 <= rest.size() ? rest.substr(close + 2) : "";
  } else {
    auto colon = rest.rfind(':');
    e.host = rest.substr(0, colon);
    e.port = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  if (e.port.empty()) e.port = "443";
  return e;
}

std::string execTarget(const std::vector<std::string>& command, const std::string& pod,
                       const std::string& nameSpace, bool withStdin) {
  std::string target = ResourcePath("v1", nameSpace, "pods", pod) + "/exec?container=" + kContainer;
  for (const auto& word : command) target += "&command=" + EscapeQuery(word);
  if (withStdin) target += "&stdin=true";
  return target + "&stdout=true&stderr=true&tty=true";
}

Result<void> configureTls(asio::ssl::context& tls, const RestConfig& config) {
  boost::system::error_code ec;
  if (config.insecureSkipTLSVerify) {
    tls.set_verify_mode(asio::ssl::verify_none);
  } else {
    tls.set_verify_mode(asio::ssl::verify_peer);
    if (config.caData.empty()) {
      tls.set_default_verify_paths(ec);
    } else {
      tls.add_certificate_authority(asio::buffer(config.caData), ec);
    }
    if (ec) return Failf("failed to load the cluster's certificate authority: {}", ec.message());
  }
  if (!config.clientCertData.empty()) {
    tls.use_certificate_chain(asio::buffer(config.clientCertData), ec);
    if (!ec) tls.use_private_key(asio::buffer(config.clientKeyData), asio::ssl::context::pem, ec);
    if (ec) return Failf("failed to load the client certificate: {}", ec.message());
  }
  return {};
}

// The command's outcome from the error channel's Status. A Status with
// fields of the wrong type is reported with the field, not thrown.
Result<void> exitStatus(const std::string& statusText) {
  if (statusText.empty()) return {};
  BREV_CHECK(CheckJsonDepth(statusText));
  auto status = Json::parse(statusText, nullptr, false);
  if (!status.is_object()) return Failf("unreadable exec status: {}", statusText);
  constexpr const char* what = "unreadable exec status";
  if (BREV_TRY(TextField(status, "/status", what)) == "Success") return {};
  std::string reason = BREV_TRY(TextField(status, "/reason", what));
  if (reason == "NonZeroExitCode") {
    std::string code = "unknown";
    auto causes = status.find("details");
    if (causes != status.end() && causes->is_object()) {
      auto list = causes->find("causes");
      if (list != causes->end() && list->is_array()) {
        for (const auto& cause : *list) {
          if (BREV_TRY(TextField(cause, "/reason", what)) == "ExitCode") {
            std::string message = BREV_TRY(TextField(cause, "/message", what));
            if (!message.empty()) code = message;
          }
        }
      }
    }
    return Fail(Error(fmt::format("command terminated with non-zero exit code: {}", code))
                    .WithKind("NonZeroExitCode"));
  }
  std::string message = BREV_TRY(TextField(status, "/message", what));
  return Fail(Error(message.empty() ? statusText : message).WithKind(reason));
}

// Stdin is read on a thread of its own (reads block) and handed to the
// session through this state, which outlives the session when the reader
// is still blocked at its end.
struct InputBridge {
  std::mutex mutex;
  bool open = true;
  std::function<void(std::string, bool)> deliver;  // data, end of input
};

class ExecSession {
 public:
  ExecSession(asio::io_context& io, WsStream& ws, bool v5, std::ostream& out, std::ostream& err)
      : io_(io), ws_(ws), v5_(v5), out_(out), err_(err), ticker_(io) {}

  void Start(const Context& ctx) {
    read();
    watch(ctx);
  }
  // Called on the io thread.
  void Send(std::string frame) {
    writes_.push_back(std::move(frame));
    if (writes_.size() == 1) writeNext();
  }
  void SendInput(const std::string& data) {
    if (data.empty()) return;
    midLine_ = data.back() != '\n';
    Send(std::string(1, static_cast<char>(kStdin)) + data);
  }
  // v5 closes the stdin stream. v4 has no such message; the session runs
  // on a terminal, so its end-of-file character ends the input instead:
  // once at the start of a line, twice after a partial one (the first
  // only hands the partial line to the reader).
  void EndInput() {
    if (v5_) {
      Send(std::string{static_cast<char>(kClose), static_cast<char>(kStdin)});
      return;
    }
    Send(std::string(1, static_cast<char>(kStdin)) + (midLine_ ? "\x04\x04" : "\x04"));
  }
  const std::string& StatusText() const { return status_; }
  const boost::system::error_code& Failure() const { return failure_; }
  bool Cancelled() const { return cancelled_; }

 private:
  void read() {
    ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
      if (ec) {
        finish(ec);
        return;
      }
      std::string frame = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (!frame.empty()) {
        auto channel = static_cast<unsigned char>(frame[0]);
        std::string_view data(frame.data() + 1, frame.size() - 1);
        if (channel == kStdout)
          out_.write(data.data(), static_cast<std::streamsize>(data.size())).flush();
        if (channel == kStderr)
          err_.write(data.data(), static_cast<std::streamsize>(data.size())).flush();
        if (channel == kError) status_.append(data);
      }
      read();
    });
  }
  void writeNext() {
    ws_.async_write(asio::buffer(writes_.front()),
                    [this](boost::system::error_code ec, std::size_t) {
                      writes_.pop_front();
                      if (ec) return;  // the read side reports the broken connection
                      if (!writes_.empty()) writeNext();
                    });
  }
  void watch(const Context& ctx) {
    ticker_.expires_after(std::chrono::milliseconds(100));
    ticker_.async_wait([this, ctx](boost::system::error_code ec) {
      if (ec || done_) return;
      if (ctx.Done()) {
        cancelled_ = true;
        beast::get_lowest_layer(ws_).close();
        return;
      }
      watch(ctx);
    });
  }
  void finish(boost::system::error_code ec) {
    done_ = true;
    ticker_.cancel();
    // A close frame (or the end of the stream after the status) is the
    // normal end of a command.
    if (ec != websocket::error::closed && ec != asio::error::eof && !cancelled_ &&
        status_.empty()) {
      failure_ = ec;
    }
  }

  asio::io_context& io_;
  WsStream& ws_;
  bool v5_;
  std::ostream& out_;
  std::ostream& err_;
  asio::steady_timer ticker_;
  beast::flat_buffer buffer_;
  std::deque<std::string> writes_;
  std::string status_;
  boost::system::error_code failure_;
  bool done_ = false;
  bool cancelled_ = false;
  bool midLine_ = false;
};

Result<void> runExec(const Context& ctx, const RestConfig& config, const std::string& target,
                     std::istream* input, std::ostream& output, std::ostream& errors) {
  Endpoint endpoint = BREV_TRY(endpointOf(config.server));
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  BREV_CHECK(configureTls(tls, config));

  WsStream ws(io, tls);
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  auto addresses = resolver.resolve(endpoint.host, endpoint.port, ec);
  if (ec) return Failf("dial tcp {}:{}: {}", endpoint.host, endpoint.port, ec.message());

  boost::system::error_code parsed;
  asio::ip::make_address(endpoint.host, parsed);
  if (parsed) SSL_set_tlsext_host_name(ws.next_layer().native_handle(), endpoint.host.c_str());
  if (!config.insecureSkipTLSVerify) {
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
  }
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, "v5.channel.k8s.io, v4.channel.k8s.io");
    req.set(http::field::user_agent, "brevctl");
    if (!config.bearerToken.empty())
      req.set(http::field::authorization, "Bearer " + config.bearerToken);
  }));

  // Opening the stream (TCP, TLS, the WebSocket upgrade) runs
  // asynchronously, so that it is bounded by the socket's time limit and
  // ends at once with the context: a watcher closes the socket when the
  // context ends, which ends whichever step is under way.
  enum class Step { Connect, Tls, Upgrade, Open };
  Step step = Step::Connect;
  bool opened = false;
  bool contextEnded = false;
  boost::system::error_code openError;
  websocket::response_type response;
  asio::steady_timer watcher(io);
  std::function<void()> watch = [&] {
    watcher.expires_after(std::chrono::milliseconds(100));
    watcher.async_wait([&](boost::system::error_code e) {
      if (e || opened) return;
      if (ctx.Done()) {
        contextEnded = true;
        beast::get_lowest_layer(ws).close();
        return;
      }
      watch();
    });
  };
  auto stepDone = [&](boost::system::error_code e) {
    if (e || step == Step::Open) {
      opened = true;
      openError = e;
      watcher.cancel();
    }
  };
  beast::get_lowest_layer(ws).expires_after(kOpenLimit);
  beast::get_lowest_layer(ws).async_connect(addresses, [&](boost::system::error_code e,
                                                           const tcp::endpoint&) {
    if (e) return stepDone(e);
    step = Step::Tls;
    ws.next_layer().async_handshake(
        asio::ssl::stream_base::client, [&](boost::system::error_code e2) {
          if (e2) return stepDone(e2);
          step = Step::Upgrade;
          ws.async_handshake(response, endpoint.host, target, [&](boost::system::error_code e3) {
            if (!e3) step = Step::Open;
            stepDone(e3);
          });
        });
  });
  watch();
  io.run();
  io.restart();
  if (contextEnded) {
    std::string why = ctx.Err();
    return Fail(
        Error(why.empty() ? "context canceled" : why)
            .WithKind(why == "context deadline exceeded" ? "DeadlineExceeded" : "Canceled"));
  }
  if (openError) {
    switch (step) {
      case Step::Connect:
        return Failf("dial tcp {}:{}: {}", endpoint.host, endpoint.port, openError.message());
      case Step::Tls: return Failf("TLS handshake with {}: {}", config.server, openError.message());
      default:
        if (response.result_int() >= 400) {
          return Fail(ApiErrorFromResponse(RestRequest{},
                                           RestResponse{response.result_int(), response.body()}));
        }
        if (openError == websocket::error::upgrade_declined) {
          // Should the answer to a declined upgrade be lost, ask once more
          // without the upgrade, so that the operator reads the cluster's
          // reason (a container that is not running) rather than the
          // library's.
          RestRequest again;
          again.method = "POST";
          again.path = target;
          auto answer = NewCurlTransport(config)->Do(again);
          if (answer && answer->status >= 400) return Fail(ApiErrorFromResponse(again, *answer));
        }
        return Failf("failed to open the exec stream: {}", openError.message());
    }
  }
  beast::get_lowest_layer(ws).expires_never();
  ws.binary(true);
  bool v5 = response[http::field::sec_websocket_protocol] == "v5.channel.k8s.io";

  ExecSession session(io, ws, v5, output, errors);
  session.Start(ctx);

  auto bridge = std::make_shared<InputBridge>();
  std::thread reader;
  if (input != nullptr) {
    bridge->deliver = [&io, &session](std::string data, bool end) {
      asio::post(io, [&session, data = std::move(data), end]() mutable {
        session.SendInput(data);
        if (end) session.EndInput();
      });
    };
    reader = std::thread([bridge, input] {
      char chunk[4096];
      for (;;) {
        // One blocking byte, then whatever else is already buffered.
        input->read(chunk, 1);
        std::streamsize n = input->gcount();
        if (n > 0) n += input->readsome(chunk + 1, sizeof chunk - 1);
        bool end = n == 0;
        std::lock_guard lock(bridge->mutex);
        if (!bridge->open) return;
        bridge->deliver(std::string(chunk, static_cast<size_t>(n)), end);
        if (end) return;
      }
    });
  }
  io.run();
  {
    std::lock_guard lock(bridge->mutex);
    bridge->open = false;
  }
  if (reader.joinable()) {
    // A terminal read may block until the operator types: an interruptible
    // input is ended here; a read of std::cin, which cannot be interrupted,
    // touches nothing of this call any more and may finish on its own.
    if (auto* interruptible = dynamic_cast<InterruptibleStreambuf*>(input->rdbuf())) {
      interruptible->Interrupt();
      reader.join();
    } else if (input == &std::cin) {
      reader.detach();
    } else {
      reader.join();
    }
  }
  if (session.Cancelled()) {
    std::string why = ctx.Err();
    return Fail(
        Error(why.empty() ? "context canceled" : why)
            .WithKind(why == "context deadline exceeded" ? "DeadlineExceeded" : "Canceled"));
  }
  if (session.Failure()) return Failf("stream error: {}", session.Failure().message());
  return exitStatus(session.StatusText());
}

}  // namespace

Result<void> Kubeclient::PodExecCommand(const Context& ctx, const std::vector<std::string>& command,
                                        const std::string& podName, const std::string& nameSpace,
                                        std::istream* input, std::ostream& output,
                                        std::ostream& errors) {
  // The stream uses the kubeconfig itself, as a fresh client would.
  RestConfig config =
      BREV_TRY(GetKubeClientFactory().BuildConfigFromFlags("", Config().Setting.KubeConfig));
  auto ran = runExec(ctx, config, execTarget(command, podName, nameSpace, input != nullptr), input,
                     output, errors);
  if (!ran) {
    CurrentLogger().Infof("unexpected error while accessing pod: {}", ran.error().message());
  }
  return ran;
}

}  // namespace brev

// Following a pod's log.
#include "kube/kubeclient.h"

namespace brev {
namespace {

constexpr size_t kMaxLogLine = 64 * 1024;

// Splits a byte stream into lines and hands each appliance log line's
// "msg" to the handler; lines that are not such JSON are skipped.
class LineSplitter {
 public:
  explicit LineSplitter(LogHandler& handler) : handler_(handler) {}

  // False once a line is longer than the limit.
  bool Feed(std::string_view chunk) {
    for (;;) {
      auto newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        pending_.append(chunk);
        return withinLimit();
      }
      pending_.append(chunk.substr(0, newline));
      if (!withinLimit()) return false;
      deliver();
      chunk.remove_prefix(newline + 1);
    }
  }
  void Finish() {
    if (!pending_.empty()) deliver();
  }
  bool TooLong() const { return tooLong_; }

 private:
  bool withinLimit() {
    if (pending_.size() > kMaxLogLine) tooLong_ = true;
    return !tooLong_;
  }
  void deliver() {
    std::string line;
    line.swap(pending_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto parsed = Json::parse(line, nullptr, false);
    if (!parsed.is_object()) return;
    LogMsg msg;
    if (parsed.contains("msg")) {
      if (!parsed["msg"].is_string()) return;
      msg.Message = parsed["msg"].get<std::string>();
    }
    handler_.OnMessageReceived(msg.Message, std::nullopt);
  }

  LogHandler& handler_;
  std::string pending_;
  bool tooLong_ = false;
};

}  // namespace

void Kubeclient::TailPodLogs(const Context& ctx, const std::string& nameSpace,
                             const std::string& podName, LogHandler& handler) {
  LineSplitter lines(handler);
  // The transport watches the context and drops the connection when it
  // ends, which is what stops a followed log.
  auto streamed = ClientSet->Stream(
      ResourcePath("v1", nameSpace, "pods", podName) + "/log?follow=true&sinceSeconds=1",
      [&](std::string_view chunk) { return lines.Feed(chunk); }, &ctx);
  if (lines.TooLong()) {
    handler.OnComplete(Error(fmt::format("log line longer than {} bytes", kMaxLogLine)));
    return;
  }
  if (!streamed) {
    // Ending the context is how a caller stops following: not a failure.
    if (ctx.Done()) {
      handler.OnComplete(std::nullopt);
    } else {
      handler.OnComplete(streamed.error());
    }
    return;
  }
  lines.Finish();
  handler.OnComplete(std::nullopt);
}

}  // namespace brev

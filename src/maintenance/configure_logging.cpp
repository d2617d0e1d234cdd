#include "maintenance/configure_logging.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "config/configuration.h"
#include "kube/service_proxy.h"

namespace brev {

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '\r') {
      out += "\\r";
      ++i;
      continue;
    }
    // A whole UTF-8 sequence passes unless it is a C1 control (U+0080 to
    // U+009F, which terminals may read as the start of an escape sequence).
    size_t extra = c >= 0xC2 && c <= 0xDF   ? 1
                   : c >= 0xE0 && c <= 0xEF ? 2
                   : c >= 0xF0 && c <= 0xF4 ? 3
                                            : 0;
    bool whole = extra > 0 && i + extra < text.size();
    for (size_t k = 1; whole && k <= extra; ++k) {
      whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    bool c1 = whole && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (whole && !c1) {
      out.append(text.substr(i, extra + 1));
      i += extra + 1;
      continue;
    }
    if (c1) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      i += 2;
      continue;
    }
    out += fmt::format("\\x{:02x}", c);
    ++i;
  }
  return out;
}

Result<void> validateLogLevel(const std::string& level) {
  if (level == "debug" || level == "info" || level == "warn" || level == "error") return {};
  return Failf("'{}' is not a valid log level", level);
}

Result<void> ApplyLogConfiguration(const std::string& level, bool timestamps) {
  // No development override here: the command has no namespace flag.
  proxy::ApplianceTarget target{Config().Setting.KubeConfig, "", false};
  proxy::ProxyRequest request = BREV_TRY(proxy::buildClientRequest(target, "POST"));
  nlohmann::ordered_json body = {{"logLevel", level}, {"useTimestamps", timestamps}};
  auto answer = request.Suffix("/v1/logconfig").Body(body.dump()).Do();
  long status = answer ? answer->status : 0;
  if (status != 200) {
    return Failf("failed applying log configuration; Tarnwick response status code: {}", status);
  }
  // The answer is the service's text: nothing in it may steer the terminal.
  std::string shown = EscapeForTerminal(answer->body);
  std::cout << "Brevinode response: " << shown;
  if (shown.empty() || shown.back() != '\n') std::cout << '\n';
  std::cout.flush();
  return {};
}

}  // namespace brev

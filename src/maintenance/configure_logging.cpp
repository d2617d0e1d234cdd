#include "maintenance/configure_logging.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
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
    char32_t rune = 0;
    size_t length = DecodeUtf8(text, i, rune);
    bool c1 = length != 0 && rune >= 0x80 && rune <= 0x9F;
    if (length > 1 && !c1) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    if (c1) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
      i += length;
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

#include "diagnostics/redactor.h"

#include <algorithm>
#include <optional>

namespace brev {
namespace {

constexpr std::string_view kMarkerPrefix = "[REDACTED:";
constexpr std::size_t npos = std::string_view::npos;

// The base64 of `{"clientId":"`: how the appliance's client credentials
// begin wherever their secret data is shown encoded.
constexpr std::string_view kCredentialsPrefix = "eyJjbGllbnRJZCI6";
constexpr std::string_view kServiceAccountSubject = "system:serviceaccount:";

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isBase64Url(unsigned char c) { return isAlnum(c) || c == '-' || c == '_'; }
bool isBase64Std(unsigned char c) { return isAlnum(c) || c == '+' || c == '/' || c == '='; }
bool isKeyChar(unsigned char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; }
bool isTokenChar(unsigned char c) {
  return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' ||
         c == '=';
}
unsigned char lowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

bool startsWithNoCase(std::string_view s, std::size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lowerAscii(s[at + k]) != static_cast<unsigned char>(word[k])) return false;
  }
  return true;
}

std::size_t runEnd(std::string_view s, std::size_t from, bool (*in)(unsigned char)) {
  while (from < s.size() && in(static_cast<unsigned char>(s[from]))) ++from;
  return from;
}

// Characters that start a secret or the separator of a key and its value;
// every other byte is passed over at the cost of one table look-up.
struct Triggers {
  bool table[256] = {};
  constexpr Triggers() {
    for (unsigned char c : std::string_view("-eBb:=")) table[c] = true;
  }
};
constexpr Triggers kTriggers;

// The end of a "-----BEGIN <type> PRIVATE KEY-----" (or END) marker
// starting at `at`, or npos.
std::size_t pemMarkerEnd(std::string_view s, std::size_t at, std::string_view word) {
  if (s.substr(at, 5) != "-----" || s.substr(at + 5, word.size()) != word) return npos;
  constexpr std::string_view kTail = "PRIVATE KEY-----";
  std::size_t i = at + 5 + word.size();
  const std::size_t limit = std::min(s.size(), i + 32);  // "ENCRYPTED ", "OPENSSH ", ...
  for (; i <= limit; ++i) {
    if (s.substr(i, kTail.size()) == kTail) return i + kTail.size();
    if (i == s.size()) break;
    unsigned char c = s[i];
    if (!((c >= 'A' && c <= 'Z') || c == ' ')) break;
  }
  return npos;
}

// The end of the first END marker in `s`, or npos.
std::size_t findPemEnd(std::string_view s) {
  for (std::size_t at = s.find("-----END "); at != npos; at = s.find("-----END ", at + 1)) {
    if (std::size_t end = pemMarkerEnd(s, at, "END "); end != npos) return end;
  }
  return npos;
}

// A line that can be part of a PEM body: Base64, its headers
// ("Proc-Type: 4,ENCRYPTED") and white space.
bool isPemBodyLine(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return isBase64Std(c) || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ':' ||
           c == ',' || c == '-';
  });
}

int base64UrlValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

// Whether the Base64url `payload` of a token decodes to a text naming a
// service account as its subject. Only the start is decoded: the claims
// sit there.
bool namesServiceAccount(std::string_view payload) {
  std::string decoded;
  unsigned bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < payload.size() && i < 4096; ++i) {
    int v = base64UrlValue(static_cast<unsigned char>(payload[i]));
    if (v < 0) break;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return decoded.find(kServiceAccountSubject) != std::string::npos;
}

// The end of a JSON web token starting at `at` ("eyJ…" header, payload,
// signature, dot-separated), or npos; `serviceAccount` tells whether the
// cluster issued it to a service account.
std::size_t jwtEnd(std::string_view s, std::size_t at, bool& serviceAccount) {
  if (s.substr(at, 3) != "eyJ") return npos;
  std::size_t header = runEnd(s, at, isBase64Url);
  if (header - at < 10 || header >= s.size() || s[header] != '.') return npos;
  std::size_t payload = runEnd(s, header + 1, isBase64Url);
  if (payload - header - 1 < 8 || payload >= s.size() || s[payload] != '.') return npos;
  serviceAccount = namesServiceAccount(s.substr(header + 1, payload - header - 1));
  return runEnd(s, payload + 1, isBase64Url);
}

// A value that is itself a recognisable secret is counted as what it is.
SecretKind refineKind(std::string_view value, SecretKind kind) {
  if (value.substr(0, kCredentialsPrefix.size()) == kCredentialsPrefix) {
    return SecretKind::CloudCredentials;
  }
  bool serviceAccount = false;
  if (jwtEnd(value, 0, serviceAccount) != npos) {
    return serviceAccount ? SecretKind::ServiceAccountToken
                          : (kind == SecretKind::BearerToken ? kind : SecretKind::JWT);
  }
  return kind;
}

// A bearer token is long and not a plain lower-case word ("Bearer
// authentication failed" keeps its words).
bool looksLikeToken(std::string_view token) {
  if (token.size() < 8) return false;
  return !std::all_of(token.begin(), token.end(),
                      [](unsigned char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

std::size_t lineEnd(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && (s[end - 1] == '\n' || s[end - 1] == '\r')) --end;
  return end;
}

// One secret found: [begin, end) is replaced by the marker.
struct Match {
  std::size_t begin = npos;
  std::size_t end = npos;
  SecretKind kind = SecretKind::Token;
  bool opensBlock = false;  // a private key whose END comes on a later line
  explicit operator bool() const { return begin != npos; }
};

Match matchPem(std::string_view s, std::size_t i) {
  std::size_t begin = pemMarkerEnd(s, i, "BEGIN ");
  if (begin == npos) return {};
  if (std::size_t end = findPemEnd(s.substr(begin)); end != npos) {
    return {i, begin + end, SecretKind::PrivateKey, false};
  }
  return {i, lineEnd(s), SecretKind::PrivateKey, true};
}

Match matchEncoded(std::string_view s, std::size_t i) {
  if (i > 0 &&
      (isBase64Url(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '+' || s[i - 1] == '/')) {
    return {};  // inside a longer word: its start was looked at already
  }
  if (s.substr(i, kCredentialsPrefix.size()) == kCredentialsPrefix) {
    return {i, runEnd(s, i, isBase64Std), SecretKind::CloudCredentials, false};
  }
  bool serviceAccount = false;
  std::size_t end = jwtEnd(s, i, serviceAccount);
  if (end == npos) return {};
  return {i, end, serviceAccount ? SecretKind::ServiceAccountToken : SecretKind::JWT, false};
}

Match matchBearer(std::string_view s, std::size_t i) {
  if (i > 0 && isAlnum(static_cast<unsigned char>(s[i - 1]))) return {};
  if (!startsWithNoCase(s, i, "bearer")) return {};
  std::size_t t = i + 6;
  if (t >= s.size() || s[t] != ' ') return {};
  while (t < s.size() && s[t] == ' ') ++t;
  std::size_t end = runEnd(s, t, isTokenChar);
  std::string_view token = s.substr(t, end - t);
  if (!looksLikeToken(token) || token.substr(0, kMarkerPrefix.size()) == kMarkerPrefix) return {};
  return {t, end, refineKind(token, SecretKind::BearerToken), false};
}

// "key=value", "key: value", "\"key\": \"value\"" and the like, for keys
// that name a secret; `firstKey` is where the line's first word starts (a
// YAML "key: value" line takes its value to the end of the line).
Match matchKeyValue(std::string_view s, std::size_t sep, std::size_t firstKey) {
  const char separator = s[sep];
  if (separator == ':' && s.substr(sep + 1, 2) == "//") return {};  // a URL's scheme
  std::size_t k = sep;
  for (int spaces = 0; k > 0 && (s[k - 1] == ' ' || s[k - 1] == '\t') && spaces < 8; ++spaces) --k;
  if (k > 0 && (s[k - 1] == '"' || s[k - 1] == '\'')) {
    --k;
    if (k > 0 && s[k - 1] == '\\') --k;
  }
  const std::size_t keyEnd = k;
  if (k == 0 || !MayEndSecretName(s[k - 1])) return {};
  while (k > 0 && isKeyChar(static_cast<unsigned char>(s[k - 1])) && keyEnd - k < 64) --k;
  if (k == keyEnd || (k > 0 && isKeyChar(static_cast<unsigned char>(s[k - 1])))) return {};
  std::optional<SecretKind> named = SecretKeyKind(s.substr(k, keyEnd - k));
  if (!named) return {};
  const SecretKind kind = *named;

  std::size_t v = sep + 1;
  while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) ++v;
  const std::size_t end = lineEnd(s);
  std::size_t valueBegin = v, valueEnd = v;
  if (v >= end) return {};
  if (s.substr(v, 2) == "\\\"") {  // inside an escaped JSON text
    valueBegin = v + 2;
    std::size_t close = s.find("\\\"", valueBegin);
    valueEnd = close == npos || close > end ? end : close;
  } else if (s[v] == '"' || s[v] == '\'') {
    const char quote = s[v];
    valueBegin = v + 1;
    std::size_t j = valueBegin;
    while (j < end && s[j] != quote) j += (quote == '"' && s[j] == '\\') ? 2 : 1;
    valueEnd = std::min(j, end);
  } else if (separator == ':' && k == firstKey) {
    valueEnd = end;  // YAML: the rest of the line is the value
    while (valueEnd > valueBegin && (s[valueEnd - 1] == ' ' || s[valueEnd - 1] == '\t')) --valueEnd;
  } else {
    auto stops = [](unsigned char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '&' ||
             c == '"' || c == '\'' || c == '}' || c == ')' || c == ']' || c == '<' || c == '>';
    };
    while (valueEnd < end && !stops(static_cast<unsigned char>(s[valueEnd]))) ++valueEnd;
    // "token: Bearer abc…": the scheme word and the credential go together.
    std::string_view word = s.substr(valueBegin, valueEnd - valueBegin);
    if ((startsWithNoCase(word, 0, "bearer") && word.size() == 6) ||
        (startsWithNoCase(word, 0, "basic") && word.size() == 5)) {
      std::size_t t = valueEnd;
      while (t < end && s[t] == ' ') ++t;
      if (t > valueEnd) valueEnd = runEnd(s, t, isTokenChar);
    }
  }
  std::string_view value = s.substr(valueBegin, valueEnd - valueBegin);
  if (value.empty() || value.substr(0, kMarkerPrefix.size()) == kMarkerPrefix) return {};
  return {valueBegin, valueEnd, refineKind(value, kind), false};
}

// The next byte is looked at first: most 'e's, 'b's and dashes in a log
// start no secret, and are passed over without a call.
Match matchAt(std::string_view s, std::size_t i, std::size_t firstKey) {
  const char next = i + 1 < s.size() ? s[i + 1] : '\0';
  switch (s[i]) {
    case '-': return next == '-' ? matchPem(s, i) : Match{};
    case 'e': return next == 'y' ? matchEncoded(s, i) : Match{};
    case 'B':
    case 'b': return next == 'e' || next == 'E' ? matchBearer(s, i) : Match{};
    default: return matchKeyValue(s, i, firstKey);
  }
}

}  // namespace

std::uint64_t Redactor::Total() const {
  std::uint64_t total = 0;
  for (auto n : counts_) total += n;
  return total;
}

void Redactor::replace(SecretKind kind, std::string& out) {
  ++counts_[static_cast<std::size_t>(kind)];
  out += kMarkerPrefix;
  out += SecretKindName(kind);
  out += ']';
}

void Redactor::RedactLine(std::string_view line, std::string& out) {
  redact(line, out, Output::Always);
}

std::string_view Redactor::Redact(std::string_view line, std::string& scratch) {
  scratch.clear();
  return redact(line, scratch, Output::WhenChanged) ? std::string_view(scratch) : line;
}

bool Redactor::redact(std::string_view line, std::string& out, Output output) {
  if (inPrivateKey_) {
    if (std::size_t end = findPemEnd(line); end != npos) {
      inPrivateKey_ = false;
      std::string_view rest = line.substr(end);
      if (lineEnd(rest) == 0) return true;  // the END line held nothing else
      scan(line, end, out, Output::Always);
      return true;
    }
    if (isPemBodyLine(line)) return true;
    // Not key material: the block was cut short (a truncated log); what
    // came so far is gone, the rest of the text is scanned as usual.
    inPrivateKey_ = false;
  }
  return scan(line, 0, out, output);
}

bool Redactor::scan(std::string_view s, std::size_t from, std::string& out, Output output) {
  std::size_t firstKey = from;
  while (firstKey < s.size() && (s[firstKey] == ' ' || s[firstKey] == '\t' || s[firstKey] == '-')) {
    ++firstKey;
  }
  std::size_t emitted = from;
  std::size_t i = from;
  while (i < s.size()) {
    if (!kTriggers.table[static_cast<unsigned char>(s[i])]) {
      ++i;
      continue;
    }
    Match m = matchAt(s, i, firstKey);
    if (!m) {
      ++i;
      continue;
    }
    out.append(s.substr(emitted, m.begin - emitted));
    replace(m.kind, out);
    emitted = i = m.end;
    if (m.opensBlock) inPrivateKey_ = true;
  }
  // Nothing found: the caller passes the line on as it is, without a copy.
  if (emitted == from && output == Output::WhenChanged) return false;
  out.append(s.substr(emitted));
  return true;
}

std::string RedactText(std::string_view text, RedactionCounts* counts) {
  Redactor redactor;
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::size_t length = newline == npos ? text.size() : newline + 1;
    redactor.RedactLine(text.substr(0, length), out);
    text.remove_prefix(length);
  }
  if (counts != nullptr) {
    for (std::size_t k = 0; k < kSecretKindCount; ++k) (*counts)[k] += redactor.Counts()[k];
  }
  return out;
}

}  // namespace brev

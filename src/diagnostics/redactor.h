#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/secret_names.h"

// Finding secrets in collected texts so that a support bundle can be handed
// to someone outside. One pass over each line, no backtracking: the time is
// linear in the text, whatever it holds.
namespace brev {

// How many secrets of each kind were replaced.
using RedactionCounts = std::array<std::uint64_t, kSecretKindCount>;

// Replaces every secret found in the lines it is given by
// "[REDACTED:<kind>]", keeping the text around it (a key and its quotes
// stay, only the value goes). A PEM private-key block spread over several
// lines is removed from its BEGIN line to its END line; the state carries
// from one line to the next, so lines must come in order. Ordinary words,
// addresses, digests and identifiers are left alone.
class Redactor {
 public:
  // Appends the redacted form of `line` (which may end in "\n") to `out`.
  void RedactLine(std::string_view line, std::string& out);
  // The redacted form of `line`: `line` itself when nothing in it is
  // secret, else a view of `scratch`, which it overwrites.
  std::string_view Redact(std::string_view line, std::string& scratch);

  const RedactionCounts& Counts() const { return counts_; }
  std::uint64_t Total() const;

 private:
  // Always: `out` receives the text; WhenChanged: nothing is written, and
  // false returned, when nothing in the line is secret.
  enum class Output { Always, WhenChanged };
  bool redact(std::string_view line, std::string& out, Output output);
  bool scan(std::string_view s, std::size_t from, std::string& out, Output output);
  void replace(SecretKind kind, std::string& out);

  bool inPrivateKey_ = false;
  RedactionCounts counts_{};
};

// The whole of `text` through one Redactor; adds its counts to `counts`
// when given.
std::string RedactText(std::string_view text, RedactionCounts* counts = nullptr);

}  // namespace brev

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "diagnostics/redactor.h"

// What happens to one support-bundle member between its source and the
// archive: old lines dropped, secrets redacted, the size capped. Streaming
// throughout: memory stays bounded by the cap, whatever the source's size.
namespace brev {

enum class Redaction { On, Off };

// The default cap of one member.
inline constexpr std::uint64_t kDefaultMaxMemberBytes = 10ull << 20;

struct MemberLimits {
  Redaction redaction = Redaction::On;
  // The largest member kept whole; a longer one keeps its first and last
  // halves of this size around a marker line. 0 keeps every member whole.
  std::uint64_t maxBytes = kDefaultMaxMemberBytes;
  // Lines with a time stamp before this are dropped (lines without one go
  // with the line before them). Unset keeps every line.
  std::optional<std::chrono::system_clock::time_point> notBefore;

  bool ChangesNothing() const { return redaction == Redaction::Off && maxBytes == 0 && !notBefore; }
};

// Feeds one member's text through the limits into `out`, in order.
class MemberFilter {
 public:
  using Sink = std::function<void(std::string_view)>;

  MemberFilter(MemberLimits limits, Sink out);

  void Write(std::string_view chunk);
  // Passes on the last line (without line feed) and, when the member was
  // cut, the marker line and the kept tail.
  void Finish();

  const RedactionCounts& Counts() const { return redactor_.Counts(); }
  std::uint64_t CutBytes() const { return cut_; }

 private:
  void line(std::string_view text);
  void capped(std::string_view text);
  void pushTail(std::string_view text);
  // Passes on bytes [from, to) of what went to the tail.
  void emitTail(std::uint64_t from, std::uint64_t to);

  MemberLimits limits_;
  Sink out_;
  Redactor redactor_;
  std::string pending_;   // an incomplete line
  std::string redacted_;  // scratch for one line
  bool keepLines_ = true;
  std::uint64_t headWritten_ = 0;
  bool inTail_ = false;
  // The latest bytes past the head, in a ring of tailSize_ bytes (filled
  // up first, then overwritten in turn), so that memory stays at the cap
  // however long the member is.
  std::string ring_;
  std::uint64_t tailSize_ = 0;
  std::uint64_t tailSeen_ = 0;  // bytes that went to the tail
  char lastEvicted_ = '\n';     // the latest byte the ring gave up
  std::uint64_t cut_ = 0;
};

// The time stamp a log line begins with (within its first 64 bytes):
// "2026-12-15T11:43:16Z", "2026-12-15 11:43:16.123+01:00",
// time="2026-12-15 11:43:16" and the like; without a zone the host's
// local time. nullopt when the line carries none.
std::optional<std::chrono::system_clock::time_point> LineTimestamp(std::string_view line);

// "10MiB", "512KiB", "1G", "2048" (bytes) → bytes; "0" means no cap.
std::optional<std::uint64_t> ParseByteSize(std::string_view text);

// "10.0 MiB", "512 B" for operators.
std::string HumanBytes(std::uint64_t bytes);

}  // namespace brev

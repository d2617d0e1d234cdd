/*
 * Cuts a stream of text into lines and takes each through a fixed order of steps: the time check,
 * redaction, then the size cap. Output goes straight to the sink until a line would overfill the
 * head's share of the cap; from then on everything goes into a ring that holds the latest bytes.
 * Finish has to follow the last Write, since only it releases an unfinished line, the marker and
 * the ring. The free functions at the end read time stamps and read or print sizes.
 */
#include "diagnostics/member_filter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace brev {
namespace {

// A line longer than this (a log without line feeds) is passed on in
// pieces, so that memory stays bounded; a piece ends at white space where
// there is some, so that a secret is rarely split.
constexpr std::size_t kMaxLine = 256 << 10;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The caller has checked that these n characters exist and are digits; nothing is checked here.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  int value = 0;
  for (std::size_t k = 0; k < n; ++k) value = value * 10 + (s[at + k] - '0');
  return value;
}

// "dddd-dd-dd?dd:dd:dd" at `at`, the separator a 'T' or a space.
bool isStampAt(std::string_view s, std::size_t at) {
  static constexpr std::string_view kShape = "dddd-dd-dd?dd:dd:dd";
  if (s.size() - at < kShape.size()) return false;
  for (std::size_t k = 0; k < kShape.size(); ++k) {
    char c = s[at + k];
    switch (kShape[k]) {
      case 'd':
        if (!isDigit(c)) return false;
        break;
      case '?':
        if (c != 'T' && c != ' ') return false;
        break;
      default:
        if (c != kShape[k]) return false;
    }
  }
  return true;
}

}  // namespace

MemberFilter::MemberFilter(MemberLimits limits, Sink out) : limits_(limits), out_(std::move(out)) {}

void MemberFilter::Write(std::string_view chunk) {
  while (!chunk.empty()) {
    std::size_t newline = chunk.find('\n');
    if (newline == std::string_view::npos) {
      pending_.append(chunk);
      while (pending_.size() >= kMaxLine) {
        // The piece ends just after the last white space in the first kMaxLine bytes. With none,
        // or only at index 0, where the piece would be a single byte, the full kMaxLine goes.
        std::size_t cut = pending_.find_last_of(" \t", kMaxLine - 1);
        cut = (cut == std::string::npos || cut == 0) ? kMaxLine : cut + 1;
        line(std::string_view(pending_).substr(0, cut));
        pending_.erase(0, cut);
      }
      return;
    }
    std::string_view head = chunk.substr(0, newline + 1);
    chunk.remove_prefix(newline + 1);
    if (pending_.empty()) {
      line(head);
    } else {
      pending_.append(head);
      line(pending_);
      pending_.clear();
    }
  }
}

void MemberFilter::line(std::string_view text) {
  if (limits_.notBefore) {
    // A line without a stamp leaves keepLines_ as the last stamped line set it, so a stack trace
    // shares the fate of its message; lines before the first stamp are kept.
    if (auto stamp = LineTimestamp(text)) keepLines_ = *stamp >= *limits_.notBefore;
    if (!keepLines_) return;
  }
  if (limits_.redaction == Redaction::Off) {
    capped(text);
    return;
  }
  // Redaction comes before the cap, so the cap counts redacted bytes, and the cut can't split a
  // line before the redactor has seen it.
  capped(redactor_.Redact(text, redacted_));
}

void MemberFilter::capped(std::string_view text) {
  const std::uint64_t max = limits_.maxBytes;
  if (max == 0) {
    out_(text);
    return;
  }
  if (!inTail_) {
    // The head takes the larger half of an odd cap, and lines only whole: with maxBytes 100 and 40
    // bytes written, a 20-byte line would reach 60, over 50, so it opens the tail, with tailSize_
    // 60.
    if (headWritten_ + text.size() <= max - max / 2) {
      out_(text);
      headWritten_ += text.size();
      return;
    }
    inTail_ = true;
    // Whatever the head left of the cap: all of it is kept when the member
    // turns out to fit after all.
    tailSize_ = max - headWritten_;
    ring_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(tailSize_, 16 << 20)));
  }
  pushTail(text);
}

// Byte p of the tail sits in slot p % size of the full ring; emitTail and Finish rely on the same
// mapping.
void MemberFilter::pushTail(std::string_view text) {
  if (ring_.size() < tailSize_) {  // still filling: nothing given up yet
    std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(text.size(), tailSize_ - ring_.size()));
    ring_.append(text.substr(0, take));
    tailSeen_ += take;
    text.remove_prefix(take);
  }
  if (text.empty()) return;
  const std::size_t size = ring_.size();
  // Happens with maxBytes 1 when the head took that byte: there is no room at all, and a size of 0
  // must not reach the modulo below.
  if (size == 0) {
    tailSeen_ += text.size();
    lastEvicted_ = text.back();
    return;
  }
  bool skipped = false;
  if (text.size() > size) {  // only its last `size` bytes can stay
    std::size_t skip = text.size() - size;
    lastEvicted_ = text[skip - 1];
    tailSeen_ += skip;
    text.remove_prefix(skip);
    skipped = true;
  }
  // The newest byte about to be overwritten, read before the copy destroys it. With size 10,
  // tailSeen_ 23 and 4 new bytes, slots 3 to 6 go, and the last one lost is byte 16 in slot 6.
  if (!skipped) lastEvicted_ = ring_[(tailSeen_ + text.size() - size - 1) % size];
  std::size_t at = tailSeen_ % size;
  // Copies in two parts when the text runs over the ring's end: from slot 8 of 10, 4 bytes fill
  // slots 8 and 9, then 0 and 1.
  std::size_t first = std::min(text.size(), size - at);
  std::memcpy(ring_.data() + at, text.data(), first);
  std::memcpy(ring_.data(), text.data() + first, text.size() - first);
  tailSeen_ += text.size();
}

void MemberFilter::emitTail(std::uint64_t from, std::uint64_t to) {
  const std::size_t size = ring_.size();
  while (from < to) {
    std::size_t slot = from % size;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, size - slot));
    out_(std::string_view(ring_.data() + slot, n));
    from += n;
  }
}

void MemberFilter::Finish() {
  if (!pending_.empty()) {
    line(pending_);
    pending_.clear();
  }
  if (!inTail_) return;
  const std::uint64_t max = limits_.maxBytes;
  const std::uint64_t held = ring_.size();
  const std::uint64_t oldest = tailSeen_ - std::min(tailSeen_, held);  // first byte still held
  if (tailSeen_ <= held) {  // nothing was given up: the member fits
    emitTail(0, tailSeen_);
    return;
  }
  // At most half the cap is kept although the ring may hold more, because it was sized to all that
  // the head left unused.
  std::uint64_t keepFrom = tailSeen_ - std::min<std::uint64_t>(held, max / 2);
  // Keep whole lines: the tail starts after the first line feed past the
  // cut, unless the cut fell right after one.
  char before = keepFrom - 1 >= oldest ? ring_[(keepFrom - 1) % held] : lastEvicted_;
  if (before != '\n') {
    // The search stops short of the last byte, so a final line feed can't leave the tail empty;
    // with no other line feed the tail starts in mid-line.
    for (std::uint64_t i = keepFrom; i + 1 < tailSeen_; ++i) {
      if (ring_[i % held] == '\n') {
        keepFrom = i + 1;
        break;
      }
    }
  }
  // Tail byte 0 directly follows the head, so the position of the first kept byte is also the
  // number of bytes left out.
  cut_ = keepFrom;
  out_(
      fmt::format("\n[... {} bytes ({}) cut here by brevctl: this file was larger than the limit "
                  "of {} (--max-log-size); its beginning and its end are kept ...]\n",
                  cut_, HumanBytes(cut_), HumanBytes(max)));
  emitTail(keepFrom, tailSeen_);
}

std::optional<std::chrono::system_clock::time_point> LineTimestamp(std::string_view line) {
  const std::size_t limit = std::min<std::size_t>(line.size(), 64);
  std::size_t at = 0;
  for (; at < limit; ++at) {
    // The character before is checked so that no stamp is found inside a longer number, as in
    // "12026-12-15 11:43:16".
    if (isDigit(line[at]) && (at == 0 || !isDigit(line[at - 1])) && isStampAt(line, at)) break;
  }
  if (at == limit) return std::nullopt;
  // Dates a log can carry; anything else (year 8950, month 13) is no time
  // stamp, and the clock's range is never left.
  const int year = digits(line, at, 4), month = digits(line, at + 5, 2),
            day = digits(line, at + 8, 2), hour = digits(line, at + 11, 2),
            minute = digits(line, at + 14, 2), second = digits(line, at + 17, 2);
  if (year < 1970 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::size_t i = at + 19;
  if (i < line.size() && (line[i] == '.' || line[i] == ',')) {
    ++i;
    while (i < line.size() && isDigit(line[i])) ++i;
  }
  std::time_t seconds = 0;
  if (i < line.size() && line[i] == 'Z') {
    seconds = timegm(&tm);
  } else if (i + 5 <= line.size() && (line[i] == '+' || line[i] == '-') && isDigit(line[i + 1]) &&
             isDigit(line[i + 2])) {
    int sign = line[i] == '+' ? 1 : -1;
    std::size_t m = i + 3;
    if (m < line.size() && line[m] == ':') ++m;
    if (m + 2 > line.size() || !isDigit(line[m]) || !isDigit(line[m + 1])) return std::nullopt;
    // The offset is taken off to reach UTC: 12:43:16+01:00 is 12:43:16 less 3600 seconds, so
    // 11:43:16Z.
    int offset = digits(line, i + 1, 2) * 3600 + digits(line, m, 2) * 60;
    seconds = timegm(&tm) - sign * offset;
  } else {
    tm.tm_isdst = -1;
    seconds = std::mktime(&tm);
  }
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

std::optional<std::uint64_t> ParseByteSize(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && (isDigit(text[n]) || text[n] == '.')) ++n;
  if (n == 0) return std::nullopt;
  std::string number(text.substr(0, n));
  char* end = nullptr;
  double value = std::strtod(number.c_str(), &end);
  // strtod stops at a second point, so "1.2.3" fails here, as does a lone ".".
  if (end != number.c_str() + number.size()) return std::nullopt;
  std::string unit;
  for (char c : text.substr(n)) unit.push_back(static_cast<char>(std::tolower(c)));
  double scale = 0;
  if (unit.empty() || unit == "b") {
    scale = 1;
  } else if (unit == "k" || unit == "kb" || unit == "kib") {
    scale = 1024.0;
  } else if (unit == "m" || unit == "mb" || unit == "mib") {
    scale = 1024.0 * 1024;
  } else if (unit == "g" || unit == "gb" || unit == "gib") {
    scale = 1024.0 * 1024 * 1024;
  } else {
    return std::nullopt;
  }
  double bytes = value * scale;
  // Keeps llround within its range; a run of digits too long for a double becomes infinity and is
  // turned away too.
  if (!(bytes < 1e18)) return std::nullopt;
  return static_cast<std::uint64_t>(std::llround(bytes));
}

std::string HumanBytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  // Values under 1024 have returned already, so the loop runs at least once and unit is a valid
  // index afterwards: 1536 gives 1.5 and "KiB". Past TiB only the number grows.
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

}  // namespace brev

// Collected logs through the redactor and the member limits: any text must
// pass without a crash; a text in which nothing was found comes out
// unchanged; the result does not depend on how the text was cut into
// pieces; and a capped member stays within its cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "diagnostics/member_filter.h"
#include "diagnostics/redactor.h"

namespace {

std::string throughFilter(std::string_view text, brev::MemberLimits limits, std::size_t piece) {
  std::string out;
  brev::MemberFilter filter(limits, [&out](std::string_view part) { out.append(part); });
  for (std::size_t at = 0; at < text.size(); at += piece) filter.Write(text.substr(at, piece));
  filter.Finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the piece size and the cap.
  const std::size_t piece = 1 + data[0] % 64;
  const std::uint64_t cap = 64 + data[1] * 16u;
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  brev::RedactionCounts counts{};
  std::string whole = brev::RedactText(text, &counts);
  std::uint64_t found = 0;
  for (auto n : counts) found += n;
  if (found == 0 && whole != text) std::abort();

  brev::MemberLimits limits{brev::Redaction::On, 0, std::nullopt};
  if (throughFilter(text, limits, piece) != whole) std::abort();

  limits.maxBytes = cap;
  std::string capped = throughFilter(text, limits, piece);
  // The marker line says how much was cut; everything else fits the cap.
  constexpr std::size_t kMarkerRoom = 256;
  if (capped.size() > cap + kMarkerRoom) std::abort();
  (void)brev::LineTimestamp(text);
  (void)brev::ParseByteSize(text);
  return 0;
}

#include "host/session/saved_properties.h"

#include <bit>
#include <cstring>

#include "host/base/le_bytes.h"

namespace refsdig::host {
namespace {

constexpr std::size_t kNameLengthBytes = 2;
// Size, attributes, three FILETIMEs, the deleted byte and the change time.
constexpr std::size_t kFixedFieldBytes = 8 + 2 + 8 + 8 + 8 + 1 + 8;
constexpr unsigned kMaxFieldWidth = 8;
constexpr unsigned kBitsPerByte = 8;

// `width` bytes from `at`, least significant first; the caller has checked
// that they lie inside `bytes`.
std::uint64_t LowBytes(std::span<const std::uint8_t> bytes, std::size_t at, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= std::uint64_t{bytes[at + i]} << (kBitsPerByte * i);
  return value;
}

std::uint64_t SignExtend(std::uint64_t value, unsigned width) {
  if (width == 0 || width >= kMaxFieldWidth) return value;
  const std::uint64_t sign = std::uint64_t{1} << (kBitsPerByte * width - 1);
  return (value ^ sign) - sign;
}

// Per run a header (start width << 4 | length width), the length and the
// start as a signed delta from the previous start; no start bytes is a
// sparse run, a zero header the end. Every run takes at least its header
// byte, so the runs are bounded by the bytes.
void DecodePairs(std::span<const std::uint8_t> pairs, std::size_t maxRuns,
                 std::vector<ClusterRun>& runs) {
  std::size_t at = 0;
  std::uint64_t previousStart = 0;  // unsigned: hostile deltas wrap, never overflow
  while (runs.size() < maxRuns && at < pairs.size() && pairs[at] != 0) {
    const unsigned lengthWidth = pairs[at] & 0x0F;
    const unsigned startWidth = pairs[at] >> 4;
    if (lengthWidth > kMaxFieldWidth || startWidth > kMaxFieldWidth) break;
    if (lengthWidth + startWidth > pairs.size() - at - 1) break;
    const std::uint64_t length = LowBytes(pairs, at + 1, lengthWidth);
    previousStart += SignExtend(LowBytes(pairs, at + 1 + lengthWidth, startWidth), startWidth);
    runs.push_back(
        {startWidth == 0 ? kSparseRun : std::bit_cast<std::int64_t>(previousStart), length});
    at += 1 + lengthWidth + startWidth;
  }
}

// Every fact back to its default; the run storage is kept for reuse.
void Reset(SavedReFSFacts& facts) {
  facts.name = {};
  facts.size = facts.created = facts.modified = facts.accessed = facts.changed = 0;
  facts.attributes = 0;
  facts.deleted = 0;
  facts.runs.clear();
}

}  // namespace

std::optional<SavedReFSLayout> LayOutSavedReFSForm(std::span<const std::uint8_t> saved) {
  SavedReFSLayout layout;
  const std::optional<std::uint16_t> nameLength = LoadLE<std::uint16_t>(saved, 0);
  if (!nameLength || *nameLength > saved.size() - kNameLengthBytes) return std::nullopt;
  layout.nameLength = *nameLength;
  layout.fixedAt = kNameLengthBytes + *nameLength;
  if (kFixedFieldBytes > saved.size() - layout.fixedAt) return std::nullopt;
  std::size_t at = layout.fixedAt + kFixedFieldBytes;
  const std::optional<std::uint32_t> present = LoadLE<std::uint32_t>(saved, at);
  if (!present) return layout;
  if (*present != 0) {
    at += sizeof(std::uint32_t);
    const std::optional<std::uint32_t> pairBytes = LoadLE<std::uint32_t>(saved, at);
    if (!pairBytes) return layout;
    at += sizeof(std::uint32_t);
    if (*pairBytes > saved.size() - at) return layout;
    const std::optional<std::uint16_t> resident = LoadLE<std::uint16_t>(saved, at + *pairBytes);
    if (!resident) return layout;
    layout.pairsAt = at;
    layout.pairBytes = *pairBytes;
    layout.resident = *resident != 0;
  }
  layout.whole = true;
  return layout;
}

bool ReadSavedReFSFacts(std::span<const std::uint8_t> saved, SavedReFSFacts& facts) {
  Reset(facts);
  const std::optional<SavedReFSLayout> layout = LayOutSavedReFSForm(saved);
  if (!layout) return false;
  facts.name = {reinterpret_cast<const char*>(saved.data()) + kNameLengthBytes, layout->nameLength};
  std::size_t at = layout->fixedAt;
  const auto next = [&]<typename T>(T& field) {
    std::memcpy(&field, saved.data() + at, sizeof field);
    at += sizeof field;
  };
  next(facts.size);
  next(facts.attributes);
  next(facts.created);
  next(facts.modified);
  next(facts.accessed);
  next(facts.deleted);
  next(facts.changed);
  if (!layout->whole) return false;
  if (layout->pairBytes != 0)
    DecodePairs(saved.subspan(layout->pairsAt, layout->pairBytes),
                layout->resident ? 1 : saved.size(), facts.runs);
  return true;
}

std::optional<SavedReFSFacts> ReadSavedReFSFacts(std::span<const std::uint8_t> saved) {
  SavedReFSFacts facts;
  if (!ReadSavedReFSFacts(saved, facts)) return std::nullopt;
  return facts;
}

}  // namespace refsdig::host

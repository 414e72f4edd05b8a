/*
 * Decodes page references whose size depends on the volume's version and, in the compact form, on
 * the reference's own checksum length. DecodeV3Reference therefore peeks at the length through
 * ExtentAt, fixes the extent, and only then lets Parse copy that many bytes and BrokenRule test
 * them. The accessors read the copy, so they mean something only after a successful decode.
 */
#include "format/v3_page_reference.h"

#include <algorithm>
#include <span>

#include "format/block_buffer.h"

namespace refsdig {
namespace {

// Counted from the descriptor at 32, so 32 + 8 gives kChecksumAt, the one place StoredChecksum
// reads from; another offset has to be refused.
constexpr std::uint8_t kChecksumOffset = 8;
constexpr std::uint32_t kChecksumAlignment = 8;

}  // namespace

// A type of None gives a length of 0, while an unknown type such as 3 gives no value: callers must
// test for presence, not for zero.
std::optional<std::uint16_t> V3ChecksumLength(std::uint8_t type) {
  switch (static_cast<V3ChecksumType>(type)) {
    case V3ChecksumType::None: return 0;
    case V3ChecksumType::Crc32c: return 4;
    case V3ChecksumType::Crc64: return 8;
    case V3ChecksumType::Sha256: return 32;
  }
  return std::nullopt;
}

std::uint32_t CReFSV3PageReference::ExtentAt(ByteView bytes, const V3Layout& layout) {
  const auto length = bytes.Read<std::uint16_t>(kChecksumLengthAt);
  if (!length || !bytes.Holds(0, kFixedSize)) return 0;
  if (!layout.compactReferences) return kWideSize;
  // A length no type stores still gets an extent, so that the refusal
  // names the length rather than the bytes around it.
  const std::uint32_t rounded =
      (std::max<std::uint32_t>(*length, kChecksumAlignment) + kChecksumAlignment - 1) /
      kChecksumAlignment * kChecksumAlignment;
  // A length of 4 gives 40 + 8 = 48, 9 gives 56 and 32 gives 72. The cap keeps a corrupt length
  // such as 0xFFFF within the 104 bytes of bytes_.
  return std::min(kFixedSize + rounded, kLargestSize);
}

std::uint64_t CReFSV3PageReference::Cluster(std::uint32_t slot) const {
  if (slot >= kClusterSlots) return 0;
  return ByteView(bytes_).Read<std::uint64_t>(kClustersAt + 8 * slot).value_or(0);
}

ByteView CReFSV3PageReference::StoredChecksum() const {
  // The view points into this object's own buffer, so the next Parse changes what it shows. A
  // length that runs past the buffer gives an empty view.
  return ByteView(bytes_).Sub(kChecksumAt, ChecksumLength()).value_or(ByteView());
}

std::uint64_t CReFSV3PageReference::StoredCrc() const {
  const ByteView stored = StoredChecksum();
  if (stored.size() == 4) return *stored.Read<std::uint32_t>(0);
  if (stored.size() == 8) return *stored.Read<std::uint64_t>(0);
  return 0;
}

FieldRefusal CReFSV3PageReference::BrokenRule() const {
  if (Cluster(0) == 0)
    return Refusal(kStructure, "cluster", kClustersAt, 0, "non-zero: the page's first cluster");
  const std::uint8_t type = bytes_[kChecksumTypeAt];
  const auto length = V3ChecksumLength(type);
  if (!length)
    return Refusal(kStructure, "checksum type", kChecksumTypeAt, type,
                   "0 none, 1 CRC32C, 2 CRC64 or 4 SHA-256");
  if (ChecksumLength() != *length)
    return Refusal(kStructure, "checksum length", kChecksumLengthAt, ChecksumLength(),
                   "the length its type stores: 0, 4, 8 or 32");
  // Without a checksum the offset has nothing to place.
  const std::uint8_t offset = bytes_[kChecksumOffsetAt];
  if (*length != 0 && offset != kChecksumOffset)
    return Refusal(kStructure, "checksum offset", kChecksumOffsetAt, offset,
                   "8, the checksum right after its descriptor");
  // Tested against the extent the held bytes were copied with, because SetExtent may already have
  // changed extent_ for the next decode. A 32-byte checksum needs 72, so an extent of 48 is
  // refused.
  if (kChecksumAt + *length > decodedExtent_)
    return Refusal(kStructure, "checksum length", kChecksumLengthAt, ChecksumLength(),
                   "a checksum inside the reference");
  return {};
}

std::int32_t CReFSV3PageReference::Parse(ByteView bytes) {
  valid_ = 0;
  HoldBytes(bytes, extent_);
  if (bytes.size() < extent_) return 0;
  // Clears what a longer reference left behind: after one of 104 bytes, a 48-byte one would
  // otherwise keep 56 old bytes at its end.
  bytes_ = {};
  bytes.CopyTo(0, std::span<std::uint8_t>(bytes_.data(), extent_));
  decodedExtent_ = extent_;
  valid_ = BrokenRule().IsRefusal() ? 0 : 1;
  return valid_;
}

std::int32_t DecodeV3Reference(ByteView bytes, std::uint64_t offset, const V3Layout& layout,
                               CReFSV3PageReference& reference) {
  const std::uint32_t extent = CReFSV3PageReference::ExtentAt(bytes.From(offset), layout);
  // Too few bytes for the descriptor: refused as a reference cut short.
  reference.SetExtent(extent == 0 ? CReFSV3PageReference::kFixedSize : extent);
  // The extent must be set by now, because Parse takes its length from it; this lets one object
  // decode references of different sizes in turn.
  return DecodeAt(bytes, reference, offset);
}

}  // namespace refsdig

// A ReFS 3.x page reference: the four clusters of the page it names and a
// checksum descriptor (libfsrefs documentation, metadata block reference
// format version 3; refsprogs reads the same fields). Its size changed
// (v3_layout.h): 104 bytes before 3.10, 40 plus the checksum after.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "format/struct_base.h"
#include "format/v3_layout.h"

namespace refsdig {

// Numbered as Windows numbers its checksum types (CHECKSUM_TYPE_* in the
// public headers); 1 and 2 are the numbers libfsrefs and refsprogs name, and
// the 3.1 and 3.14 references in the fixtures use; 4, SHA-256, only
// forefst reports in a page reference.
enum class V3ChecksumType : std::uint8_t { None = 0, Crc32c = 1, Crc64 = 2, Sha256 = 4 };

class CReFSV3PageReference final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "3.x page reference";
  static constexpr std::size_t kClustersAt = 0;         // 4 × u64: the first non-zero
  static constexpr std::size_t kChecksumTypeAt = 34;    // u8: a V3ChecksumType
  static constexpr std::size_t kChecksumOffsetAt = 35;  // u8: 8, from the descriptor at 32
  static constexpr std::size_t kChecksumLengthAt = 36;  // u16: the type's length
  static constexpr std::size_t kDescriptorAt = 32;
  static constexpr std::size_t kChecksumAt = 40;
  static constexpr std::uint32_t kClusterSlots = 4;
  static constexpr std::uint32_t kFixedSize = 40;  // the clusters and the descriptor
  static constexpr std::uint32_t kWideSize = 104;  // every reference before 3.10
  static constexpr std::uint32_t kLargestSize = kWideSize;

  // The size of the reference at the start of `bytes` under `layout`: 104
  // before 3.10; after, 40 plus its checksum length rounded up to 8 bytes,
  // at least 8. 0 when its descriptor is not all there.
  [[nodiscard]] static std::uint32_t ExtentAt(ByteView bytes, const V3Layout& layout);

  // The size to decode next, from ExtentAt (kWideSize until told).
  void SetExtent(std::uint32_t extent) {
    extent_ = extent < kFixedSize ? kFixedSize : extent > kLargestSize ? kLargestSize : extent;
  }

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return extent_; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::uint64_t Cluster(std::uint32_t slot) const;
  [[nodiscard]] V3ChecksumType ChecksumType() const {
    return static_cast<V3ChecksumType>(bytes_[kChecksumTypeAt]);
  }
  [[nodiscard]] std::uint16_t ChecksumLength() const {
    return FieldAt<std::uint16_t, kChecksumLengthAt>(bytes_);
  }
  // The stored checksum's bytes (ChecksumLength() of them).
  [[nodiscard]] ByteView StoredChecksum() const;
  // The stored checksum of a CRC, as the number the CRC computes.
  [[nodiscard]] std::uint64_t StoredCrc() const;

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override;

  std::uint32_t extent_ = kWideSize;
  std::uint32_t decodedExtent_ = 0;
  std::array<std::uint8_t, kLargestSize> bytes_{};
};

// Decodes the reference at `offset` of `bytes` with the extent `layout`
// gives it; the reference is refused when it does not lie wholly inside.
std::int32_t DecodeV3Reference(ByteView bytes, std::uint64_t offset, const V3Layout& layout,
                               CReFSV3PageReference& reference);

// The checksum length a type stores; none for a type 3.x does not use.
[[nodiscard]] std::optional<std::uint16_t> V3ChecksumLength(std::uint8_t type);

}  // namespace refsdig

// The boot sector of a ReFS 3.x volume: the 1.x structure with 4 KiB or
// 64 KiB clusters, the container size and, from later versions on, the
// metadata checksum selector, flags and a GUID. Each field names where its
// layout comes from and the versions it holds for.
#pragma once

#include <array>
#include <cstdint>

#include "format/struct_base.h"
#include "format/v3_geometry.h"
#include "format/v3_layout.h"

namespace refsdig {

class CReFSV3BootSector final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "3.x boot sector";
  static constexpr std::uint32_t kSize = 512;
  // All 3.x, as in 1.x (libfsrefs documentation, refsprogs layout.h):
  static constexpr std::size_t kNameAt = 3;                // 4 bytes: "ReFS", any case
  static constexpr std::size_t kSignatureAt = 16;          // 4 bytes: "FSRS", any case
  static constexpr std::size_t kLengthAt = 20;             // u16: 512
  static constexpr std::size_t kChecksumAt = 22;           // u16: see ComputedChecksum
  static constexpr std::size_t kVolumeSectorsAt = 24;      // u64: non-zero
  static constexpr std::size_t kBytesPerSectorAt = 32;     // u32: 512, 1024, 2048 or 4096
  static constexpr std::size_t kSectorsPerClusterAt = 36;  // u32: clusters of 4 KiB or 64 KiB
  static constexpr std::size_t kMajorVersionAt = 40;       // u8: 3
  static constexpr std::size_t kMinorVersionAt = 41;       // u8: 1 to 14 (see v3_layout.h)
  // Later versions (forefst; the 3.14 boot sector in the shared fixtures
  // holds 2 and 0x66, and its volume reported CRC64 metadata checksums;
  // zero on volumes formatted by 3.4 per forefst alone). Not examined:
  static constexpr std::size_t kChecksumSelectorAt = 42;  // u8: 0 none, 2 CRC64, 4 SHA-256
  static constexpr std::size_t kFlagsAt = 44;             // u32
  static constexpr std::size_t kSerialAt = 56;            // u64 (libfsrefs documentation)
  // All 3.x (libfsrefs documentation; 64 MiB in every source's volumes):
  static constexpr std::size_t kContainerBytesAt = 64;  // u64: a power-of-two count of clusters
  static constexpr std::size_t kGuidAt = 72;            // 16 bytes: later versions, not examined
  static constexpr std::size_t kGuidSize = 16;
  static constexpr std::uint8_t kMajorVersion = 3;

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] ReFSVersion Version() const {
    return {sector_[kMajorVersionAt], sector_[kMinorVersionAt]};
  }
  [[nodiscard]] const V3Layout& Layout() const { return *layout_; }
  [[nodiscard]] std::uint64_t VolumeSectors() const {
    return FieldAt<std::uint64_t, kVolumeSectorsAt>(sector_);
  }
  [[nodiscard]] std::uint32_t BytesPerSector() const {
    return FieldAt<std::uint32_t, kBytesPerSectorAt>(sector_);
  }
  [[nodiscard]] std::uint32_t SectorsPerCluster() const {
    return FieldAt<std::uint32_t, kSectorsPerClusterAt>(sector_);
  }
  [[nodiscard]] std::uint64_t SerialNumber() const {
    return FieldAt<std::uint64_t, kSerialAt>(sector_);
  }
  [[nodiscard]] std::uint64_t ContainerBytes() const {
    return FieldAt<std::uint64_t, kContainerBytesAt>(sector_);
  }
  [[nodiscard]] std::uint8_t ChecksumSelector() const { return sector_[kChecksumSelectorAt]; }
  [[nodiscard]] std::uint32_t Flags() const { return FieldAt<std::uint32_t, kFlagsAt>(sector_); }
  [[nodiscard]] std::array<std::uint8_t, kGuidSize> Guid() const;
  [[nodiscard]] std::uint16_t StoredChecksum() const {
    return FieldAt<std::uint16_t, kChecksumAt>(sector_);
  }
  // The file-system recognition checksum over the structure's length, the
  // jump code and the checksum field skipped: a rotate right by one and an
  // add per byte, as Windows' description of the structure gives it. A
  // mismatch is damage for the caller to count, not a refusal: the sector
  // may still be the only copy.
  [[nodiscard]] std::uint16_t ComputedChecksum() const;
  [[nodiscard]] const V3Geometry& Geometry() const { return geometry_; }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override;
  [[nodiscard]] static FieldRefusal RuleBrokenBy(ByteView bytes);

  std::array<std::uint8_t, kSize> sector_{};
  std::array<std::uint8_t, kSize> refused_{};
  const V3Layout* layout_ = nullptr;
  V3Geometry geometry_;
};

}  // namespace refsdig

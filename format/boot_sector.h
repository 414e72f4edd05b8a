// The boot sector that begins every ReFS volume, and the geometry it gives.
#pragma once

#include <array>
#include <cstdint>

#include "format/geometry.h"
#include "format/struct_base.h"
#include "refsdig/sector_device.h"

namespace refsdig {

class CReFSDBR final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "boot sector";
  static constexpr std::uint32_t kSize = 512;
  static constexpr std::size_t kNameAt = 3;                // 4 bytes: "ReFS", any case
  static constexpr std::size_t kSignatureAt = 16;          // 4 bytes: "FSRS", any case
  static constexpr std::size_t kLengthAt = 20;             // u16: 512
  static constexpr std::size_t kVolumeSectorsAt = 24;      // i64
  static constexpr std::size_t kBytesPerSectorAt = 32;     // u32: non-zero multiple of 512
  static constexpr std::size_t kSectorsPerClusterAt = 36;  // u32: × bytes per sector = 64 KiB
  static constexpr std::size_t kMajorVersionAt = 40;       // u8, not examined
  static constexpr std::size_t kMinorVersionAt = 41;       // u8, not examined

  // The acceptance test alone, on the first 512 bytes of `bytes`.
  [[nodiscard]] static bool IsReFSBootSector(ByteView bytes);
  // The first rule those bytes break; none for a ReFS boot sector.
  [[nodiscard]] static FieldRefusal BootSectorRefusal(ByteView bytes);

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::int64_t VolumeSectors() const {
    return FieldAt<std::int64_t, kVolumeSectorsAt>(sector_);
  }
  [[nodiscard]] std::uint32_t BytesPerSector() const {
    return FieldAt<std::uint32_t, kBytesPerSectorAt>(sector_);
  }
  [[nodiscard]] std::uint32_t SectorsPerCluster() const {
    return FieldAt<std::uint32_t, kSectorsPerClusterAt>(sector_);
  }
  [[nodiscard]] std::uint8_t MajorVersion() const { return sector_[kMajorVersionAt]; }
  [[nodiscard]] std::uint8_t MinorVersion() const { return sector_[kMinorVersionAt]; }
  [[nodiscard]] std::uint64_t SectorsPerBlock() const { return sectorsPerBlock_; }
  [[nodiscard]] std::uint64_t SuperblockBlock() const { return superblockBlock_; }
  [[nodiscard]] const std::array<std::uint8_t, kSize>& Bytes() const { return sector_; }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override { return BootSectorRefusal(refused_); }

  std::array<std::uint8_t, kSize> sector_{};
  std::array<std::uint8_t, kSize> refused_{};  // the last sector refused, for the reason
  std::uint64_t sectorsPerBlock_ = kSectorsPerBlockAt512;
  std::uint64_t superblockBlock_ = kSuperblockBlock;
};

// Reads sector 0 of `device` and checks it with `parser`: 1 when it is a
// ReFS boot sector. `sectorCount` is the caller's idea of the device size.
std::int32_t ReadBootSector(ISectorDevice* device, std::int64_t sectorCount, CReFSDBR& parser);

}  // namespace refsdig

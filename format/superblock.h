// The superblock's body (block 30, after the block header): where the two
// checkpoint block numbers are.
#pragma once

#include <array>
#include <cstdint>

#include "format/struct_base.h"

namespace refsdig {

class CL0MDBlockHeader final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "superblock";
  static constexpr std::uint32_t kSize = 112;
  static constexpr std::size_t kBlockOffset = 48;          // the body follows the block header
  static constexpr std::size_t kCheckpointsOffsetAt = 32;  // u32: from the block start
  static constexpr std::size_t kReferenceLengthAt = 44;    // u32: must be 24
  static constexpr std::uint32_t kReferenceLength = 24;

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  // Offset, from the start of the superblock, of the two checkpoint block
  // numbers (u64 each).
  [[nodiscard]] std::uint32_t CheckpointsOffset() const {
    return FieldAt<std::uint32_t, kCheckpointsOffsetAt>(bytes_);
  }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override;

  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace refsdig

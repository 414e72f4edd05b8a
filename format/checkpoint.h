// A checkpoint's body: the six table references that lead to the object
// table.
#pragma once

#include <array>
#include <cstdint>

#include "format/struct_base.h"

namespace refsdig {

class CL1MDBlock final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "checkpoint";
  static constexpr std::uint32_t kSize = 48;
  static constexpr std::size_t kBlockOffset = 48;         // the body follows the block header
  static constexpr std::size_t kReferenceSizeAt = 12;     // u32: must be 24
  static constexpr std::size_t kSequenceAt = 16;          // u64: the header's value at 8
  static constexpr std::size_t kReferenceCountAt = 40;    // u32: must be 6
  static constexpr std::size_t kReferencesOffsetAt = 44;  // u32: from the block start
  static constexpr std::uint32_t kReferenceSize = 24;
  static constexpr std::uint32_t kReferenceCount = 6;

  // The block header's value at offset 8, which the body must repeat.
  void SetExpectedValue(std::uint64_t value) { expected_ = value; }

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::uint32_t ReferencesOffset() const {
    return FieldAt<std::uint32_t, kReferencesOffsetAt>(bytes_);
  }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override;

  std::array<std::uint8_t, kSize> bytes_{};
  std::uint64_t expected_ = 0;
};

}  // namespace refsdig

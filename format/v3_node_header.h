// The header of a table node in a ReFS 3.x page (at 0x50 plus the table
// header's length, as in 1.x at 0x30): where its rows and its key index
// lie. The 3.14 pages in the shared fixtures keep the 1.x fields up to the
// element count, begin their rows 40 bytes in (the header's size), hold
// zeros at +24 and +28, and the key index's exclusive end at +32 (start +
// 4 × count), where 1.x keeps the end at +24. No earlier 3.x node is at
// hand: the same form is assumed for every 3.x version.
#pragma once

#include <array>
#include <cstdint>

#include "format/struct_base.h"

namespace refsdig {

class CReFSV3NodeHeader final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "3.x node header";
  static constexpr std::uint32_t kSize = 40;
  static constexpr std::size_t kRowAreaStartAt = 0;    // u32: at least kSize
  static constexpr std::size_t kRowAreaEndAt = 4;      // u32: at or after the start
  static constexpr std::size_t kLevelAt = 12;          // u8: 0 for a leaf (libfsrefs)
  static constexpr std::size_t kFlagsAt = 13;          // u8: 1 branch, 2 root (libfsrefs)
  static constexpr std::size_t kKeyIndexStartAt = 16;  // u32: node-relative
  static constexpr std::size_t kKeyIndexCountAt = 20;  // u32
  static constexpr std::size_t kKeyIndexEndAt = 32;  // u32: exclusive, start + 4 × count or later
  static constexpr std::uint32_t kElementSize = 4;
  // A key index element keeps the row's node-relative offset in its low
  // 16 bits; the 3.14 pages set the high 16 (0xFFFF), whose meaning no
  // source gives.
  static constexpr std::uint32_t kElementOffsetMask = 0xFFFF;

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::uint32_t RowAreaStart() const {
    return FieldAt<std::uint32_t, kRowAreaStartAt>(bytes_);
  }
  [[nodiscard]] std::uint32_t RowAreaEnd() const {
    return FieldAt<std::uint32_t, kRowAreaEndAt>(bytes_);
  }
  [[nodiscard]] std::uint8_t Level() const { return bytes_[kLevelAt]; }
  [[nodiscard]] std::uint8_t Flags() const { return bytes_[kFlagsAt]; }
  [[nodiscard]] std::uint32_t KeyIndexStart() const {
    return FieldAt<std::uint32_t, kKeyIndexStartAt>(bytes_);
  }
  [[nodiscard]] std::uint32_t KeyIndexCount() const {
    return FieldAt<std::uint32_t, kKeyIndexCountAt>(bytes_);
  }
  [[nodiscard]] std::uint32_t KeyIndexEnd() const {
    return FieldAt<std::uint32_t, kKeyIndexEndAt>(bytes_);
  }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override;

  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace refsdig

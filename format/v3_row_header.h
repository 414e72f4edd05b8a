// The 16 bytes that begin a row of a ReFS 3.x table node: where its key and
// value lie (libfsrefs documentation, node record; the same fields as the
// 1.x entry header). In 3.x a key may lie inside the value: every
// container table row in the 3.14 page of the shared fixtures has its
// 16-byte key at +16 and its 160-byte value at +16, the key being the
// value's first 16 bytes. The 1.x rule that a key ends before the value
// would refuse them, so 3.x rows have their own.
#pragma once

#include <array>
#include <cstdint>

#include "format/struct_base.h"

namespace refsdig {

class CReFSV3RowHeader final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "3.x row header";
  static constexpr std::uint32_t kSize = 16;
  static constexpr std::size_t kRowLengthAt = 0;     // u32: at least kSize
  static constexpr std::size_t kKeyOffsetAt = 4;     // u16: row-relative, after the header
  static constexpr std::size_t kKeyLengthAt = 6;     // u16: the key ends inside the row
  static constexpr std::size_t kFlagsAt = 8;         // u16: not examined
  static constexpr std::size_t kValueOffsetAt = 10;  // u16: row-relative, after the header
  static constexpr std::size_t kValueLengthAt = 12;  // u16: the value ends inside the row

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::uint32_t RowLength() const {
    return FieldAt<std::uint32_t, kRowLengthAt>(bytes_);
  }
  [[nodiscard]] std::uint16_t KeyOffset() const {
    return FieldAt<std::uint16_t, kKeyOffsetAt>(bytes_);
  }
  [[nodiscard]] std::uint16_t KeyLength() const {
    return FieldAt<std::uint16_t, kKeyLengthAt>(bytes_);
  }
  [[nodiscard]] std::uint16_t Flags() const { return FieldAt<std::uint16_t, kFlagsAt>(bytes_); }
  [[nodiscard]] std::uint16_t ValueOffset() const {
    return FieldAt<std::uint16_t, kValueOffsetAt>(bytes_);
  }
  [[nodiscard]] std::uint16_t ValueLength() const {
    return FieldAt<std::uint16_t, kValueLengthAt>(bytes_);
  }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override;

  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace refsdig

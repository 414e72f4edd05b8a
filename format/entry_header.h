// The 16 bytes that begin every table entry: where its key and value lie.
#pragma once

#include <array>
#include <cstdint>

#include "format/struct_base.h"

namespace refsdig {

class CMTVEntryAdapter final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "entry header";
  static constexpr std::uint32_t kSize = 16;
  static constexpr std::size_t kEntryLengthAt = 0;   // u32
  static constexpr std::size_t kKeyOffsetAt = 4;     // u16: entry-relative
  static constexpr std::size_t kKeyLengthAt = 6;     // u16: the key ends at or before the value
  static constexpr std::size_t kFlagsAt = 8;         // u16: not examined
  static constexpr std::size_t kValueOffsetAt = 10;  // u16: entry-relative
  static constexpr std::size_t kValueLengthAt = 12;  // u32: the value ends inside the entry

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::uint32_t EntryLength() const {
    return FieldAt<std::uint32_t, kEntryLengthAt>(bytes_);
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
  [[nodiscard]] std::uint32_t ValueLength() const {
    return FieldAt<std::uint32_t, kValueLengthAt>(bytes_);
  }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override;

  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace refsdig

// The entry inside a directory's metadata value that gives the directory's
// name and its parent: a fixed entry header, then the value.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "format/struct_base.h"

namespace refsdig {

// Entry header and key of the name-info entry; only the fixed layout
// below is ever written for it.
class CReFSDirNameInfoHeader final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "name info header";
  static constexpr std::uint32_t kSize = 32;
  static constexpr std::size_t kEntryLengthAt = 0;   // u32: not examined
  static constexpr std::size_t kKeyOffsetAt = 4;     // u16: kKeyOffset
  static constexpr std::size_t kKeyLengthAt = 6;     // u16: kKeyLength
  static constexpr std::size_t kFlagsAt = 8;         // u16: kFlags
  static constexpr std::size_t kValueOffsetAt = 10;  // u16: kValueOffset
  static constexpr std::size_t kValueLengthAt = 12;  // u32: not examined
  static constexpr std::size_t kKeyAt = 16;          // 16 bytes: not examined
  static constexpr std::uint16_t kKeyOffset = 16;
  static constexpr std::uint16_t kKeyLength = 14;
  static constexpr std::uint16_t kFlags = 0;
  static constexpr std::uint16_t kValueOffset = 32;

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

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

// The name-info value: the parent directory and the directory's name.
class CReFSDirNameInfoValue final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "name info";
  static constexpr std::uint32_t kFixedSize = 96;       // copied; shorter values are refused
  static constexpr std::size_t kParentObjectIdAt = 12;  // u64
  static constexpr std::size_t kNameAt = 94;            // UTF-16LE up to the value's end

  // The entry's value length; set before decoding.
  void SetLength(std::uint32_t length) { length_ = length; }

  // Refused, too, when memory for the name cannot be had: a directory
  // without its name is not worth reporting.
  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return length_; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::uint64_t ParentObjectId() const {
    return FieldAt<std::uint64_t, kParentObjectIdAt>(fixed_);
  }
  // The whole name in UTF-8 without the NULs that padded it on disk.
  [[nodiscard]] const std::string& GetName() const { return name_; }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override;

  std::uint32_t length_ = 0;
  std::array<std::uint8_t, kFixedSize> fixed_{};
  std::string name_;
};

}  // namespace refsdig

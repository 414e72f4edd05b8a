// The header of a table node: where its key index and its entry area are.
#pragma once

#include <array>
#include <cstdint>

#include "format/struct_base.h"

namespace refsdig {

class CMTAEntry final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "node header";
  static constexpr std::uint32_t kSize = 32;
  static constexpr std::size_t kLengthAt = 0;           // u32: must be kSize
  static constexpr std::size_t kEntryAreaFirstAt = 4;   // u32: with the next, ends the entry area
  static constexpr std::size_t kEntryAreaSecondAt = 8;  // u32
  static constexpr std::size_t kNodeKindAt = 12;        // u32: one of the kinds below
  static constexpr std::size_t kKeyIndexStartAt = 16;   // u32: node-relative
  static constexpr std::size_t kKeyIndexCountAt = 20;   // u32
  static constexpr std::size_t kKeyIndexEndAt = 24;     // u32: last allowed element position
  static constexpr std::uint32_t kNodeKinds[] = {0, 0x101, 0x200, 0x301, 0x302};

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::uint32_t Length() const { return FieldAt<std::uint32_t, kLengthAt>(bytes_); }
  [[nodiscard]] std::uint32_t EntryAreaFirst() const {
    return FieldAt<std::uint32_t, kEntryAreaFirstAt>(bytes_);
  }
  [[nodiscard]] std::uint32_t EntryAreaSecond() const {
    return FieldAt<std::uint32_t, kEntryAreaSecondAt>(bytes_);
  }
  // Node-relative end of the entry area; summed in 64 bits so that it
  // cannot wrap.
  [[nodiscard]] std::uint64_t EntryAreaEnd() const {
    return std::uint64_t{EntryAreaFirst()} + EntryAreaSecond();
  }
  [[nodiscard]] std::uint32_t NodeKind() const {
    return FieldAt<std::uint32_t, kNodeKindAt>(bytes_);
  }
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

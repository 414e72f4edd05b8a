// The header that begins every table inside a metadata block; the same
// length rule opens a directory's metadata value and a file record.
#pragma once

#include <array>
#include <cstdint>

#include "format/struct_base.h"

namespace refsdig {

// A table-like header is either long (more than 40 bytes, announced by 40
// at offset 4) or the short 8-byte form (0 at offset 4). Exactly 40 is
// refused: such a header would leave nothing of its own after the fixed
// part.
namespace table_header {
constexpr std::uint32_t kShortLength = 8;
constexpr std::uint32_t kLongMinimum = 40;
constexpr std::uint16_t kLongMarker = 40;
constexpr std::uint16_t kShortMarker = 0;
}  // namespace table_header

[[nodiscard]] constexpr bool IsTableHeaderLength(std::uint32_t length, std::uint16_t marker) {
  using namespace table_header;
  return (length > kLongMinimum && marker == kLongMarker) ||
         (length == kShortLength && marker == kShortMarker);
}

// Which of the two fields breaks that rule, for a header of `structure`
// whose length lies at `lengthAt` and marker at `markerAt` (relative to
// the position the header was decoded at, `base`); none when neither does.
[[nodiscard]] FieldRefusal TableHeaderLengthRefusal(const char* structure, std::uint32_t length,
                                                    std::uint16_t marker, std::uint64_t base,
                                                    std::size_t lengthAt, std::size_t markerAt);

class CMetadataTableHeader final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "table header";
  static constexpr std::uint32_t kSize = 40;
  static constexpr std::size_t kLengthAt = 0;  // u32: the node header follows at this distance
  static constexpr std::size_t kMarkerAt = 4;  // u16: 40 for a long header, 0 for a short one

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::uint32_t Length() const { return FieldAt<std::uint32_t, kLengthAt>(bytes_); }
  [[nodiscard]] std::uint16_t Marker() const { return FieldAt<std::uint16_t, kMarkerAt>(bytes_); }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override;

  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace refsdig

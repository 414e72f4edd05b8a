// The 40-byte header of a file's extent table value.
#pragma once

#include <array>
#include <cstdint>

#include "format/struct_base.h"

namespace refsdig {

class CDRMTHeader final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "extent table header";
  static constexpr std::uint32_t kSize = 40;
  static constexpr std::size_t kNodeDistanceAt = 0;  // u32: from this value to the extent node

  std::int32_t Parse(ByteView bytes) override {
    valid_ = CopyStructure(bytes, bytes_) ? 1 : 0;
    return valid_;
  }
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::uint32_t NodeDistance() const {
    return FieldAt<std::uint32_t, kNodeDistanceAt>(bytes_);
  }

 private:
  // Any 40 bytes are a header: only one that does not fit is refused.
  [[nodiscard]] FieldRefusal BrokenRule() const override { return {}; }

  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace refsdig

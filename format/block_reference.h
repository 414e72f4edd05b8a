// A 24-byte reference from one metadata block to another.
#pragma once

#include <array>
#include <cstdint>

#include "format/struct_base.h"

namespace refsdig {

class CReFSBlockNumber final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "block reference";
  static constexpr std::uint32_t kSize = 24;
  static constexpr std::size_t kBlockAt = 0;         // u64: at most the bound, when set
  static constexpr std::size_t kChecksumInfoAt = 8;  // u64: must be kChecksumInfoV1
  static constexpr std::size_t kChecksumAt = 16;     // u64: not examined
  // Flags 0, checksum type 2, checksum offset 8, checksum length 8, reserved 0.
  static constexpr std::uint64_t kChecksumInfoV1 = 0x0000000808020000;

  // 0: any block number.
  void SetBound(std::uint64_t bound) { bound_ = bound; }

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::uint64_t Block() const { return FieldAt<std::uint64_t, kBlockAt>(bytes_); }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override;

  std::uint64_t bound_ = 0;
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace refsdig

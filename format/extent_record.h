// One extent of a file: a run of 16 KiB blocks from the volume start.
#pragma once

#include <array>
#include <cstdint>

#include "format/struct_base.h"

namespace refsdig {

class CFileDataRunRaw final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "extent record";
  static constexpr std::uint32_t kSize = 48;
  static constexpr std::size_t kLengthAt = 0;       // u32: kSize
  static constexpr std::size_t kFixedFirstAt = 4;   // u16: kFixedValue
  static constexpr std::size_t kFixedSecondAt = 6;  // u16: kFixedValue
  static constexpr std::size_t kBlockCountAt = 24;  // u64: the extent ends inside the bound
  static constexpr std::size_t kFirstBlockAt = 32;  // u64: at most the bound
  static constexpr std::uint16_t kFixedValue = 16;
  // Runs are signed further on; a first block beyond this is no position.
  static constexpr std::uint64_t kLargestFirstBlock = INT64_MAX;

  // The volume's size in blocks; 0: not known. Set before decoding.
  void SetBound(std::uint64_t bound) { bound_ = bound; }

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::uint32_t Length() const { return FieldAt<std::uint32_t, kLengthAt>(bytes_); }
  [[nodiscard]] std::uint64_t BlockCount() const {
    return FieldAt<std::uint64_t, kBlockCountAt>(bytes_);
  }
  [[nodiscard]] std::uint64_t FirstBlock() const {
    return FieldAt<std::uint64_t, kFirstBlockAt>(bytes_);
  }
  // Refused for its run alone: a well-formed record whose run ends past the
  // bound, which is damage rather than bytes that are no record.
  [[nodiscard]] bool IsPastBound() const { return pastBound_; }

 private:
  // What makes 48 bytes a record at all, then whether its run lies inside
  // the bound: a record refused for its run alone is damage rather than
  // bytes that are no record.
  [[nodiscard]] FieldRefusal LayoutRefusal() const;
  [[nodiscard]] FieldRefusal BoundRefusal() const;
  [[nodiscard]] FieldRefusal BrokenRule() const override;
  void RefuseUnparsed() override {
    valid_ = 0;
    pastBound_ = false;
  }

  std::uint64_t bound_ = 0;
  bool pastBound_ = false;
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace refsdig

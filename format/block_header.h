// The 48-byte header at the start of every metadata block, and the
// classification of the object (table) a block belongs to.
#pragma once

#include <array>
#include <cstdint>

#include "format/struct_base.h"

namespace refsdig {

enum class BlockClass : std::int32_t {
  Refused = 0,
  SuperblockOrCheckpoint = 1,  // object 0
  ObjectTable = 2,             // object 2
  SystemTable = 3,             // objects 1, 3, 12, 13, 14
  DirectoryTable = 4,          // object 0x520 and every object from 0x701 on
  VolumeTable = 5,             // object 0x500
  RootDirectory = 6,           // object 0x600
  DirectoryLike = 7,           // objects 0x530 and 0x700
};

constexpr std::uint64_t kSuperblockObjectId = 0;
constexpr std::uint64_t kObjectTableId = 2;
constexpr std::uint64_t kVolumeTableId = 0x500;
constexpr std::uint64_t kRootDirectoryId = 0x600;
constexpr std::uint64_t kFirstUserDirectoryId = 0x701;

[[nodiscard]] BlockClass ClassifyObjectId(std::uint64_t objectId);

class CReFSBlockHeader final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "block header";
  static constexpr std::uint32_t kSize = 48;
  static constexpr std::size_t kBlockNumberAt = 0;  // u64: at most the bound
  static constexpr std::size_t kSequenceAt = 8;     // u64: repeated in a checkpoint's body
  static constexpr std::size_t kObjectIdAt = 24;    // u64: classified
  // Without a known volume size a block number may reach 10 TiB of blocks.
  static constexpr std::uint64_t kDefaultBlockBound = 0x28000000;

  // 0: no bound known, kDefaultBlockBound applies.
  void SetBound(std::uint64_t bound) { bound_ = bound; }

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::uint64_t BlockNumber() const {
    return FieldAt<std::uint64_t, kBlockNumberAt>(bytes_);
  }
  [[nodiscard]] std::uint64_t SequenceValue() const {
    return FieldAt<std::uint64_t, kSequenceAt>(bytes_);
  }
  [[nodiscard]] std::uint64_t ObjectId() const {
    return FieldAt<std::uint64_t, kObjectIdAt>(bytes_);
  }
  [[nodiscard]] BlockClass Class() const { return class_; }

 private:
  [[nodiscard]] bool IsWithinBound() const;
  [[nodiscard]] FieldRefusal BrokenRule() const override;

  std::uint64_t bound_ = 0;
  BlockClass class_ = BlockClass::Refused;
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace refsdig

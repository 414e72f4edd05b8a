// A file's record: the value of its name-keyed entry, with the file's
// times, attributes, size and what identifies it; its extent table follows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "format/byte_view.h"
#include "format/struct_base.h"
#include "interface/damage_counts.h"

namespace refsdig {

class CFileEntryHeaderData final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "file record";
  static constexpr std::uint32_t kSize = 112;
  static constexpr std::size_t kLengthAt = 0;  // u32: the extent table follows at this distance
  static constexpr std::size_t kMarkerAt = 4;  // u16: as in a table header
  static constexpr std::size_t kCreationTimeAt = 40;       // u64 FILETIME
  static constexpr std::size_t kModificationTimeAt = 48;   // u64 FILETIME
  static constexpr std::size_t kChangeTimeAt = 56;         // u64 FILETIME
  static constexpr std::size_t kAccessTimeAt = 64;         // u64 FILETIME
  static constexpr std::size_t kAttributesAt = 72;         // u8
  static constexpr std::size_t kDirectoryObjectIdAt = 80;  // u64: the expected directory
  static constexpr std::size_t kRecordValueAt = 88;        // u64: with directory and name, the file
  static constexpr std::size_t kFileSizeAt = 104;          // u64: bytes

  // The object identifier of the table being decoded; set before decoding.
  // A record that names another directory is not a file of this one.
  void SetExpectedDirectory(std::uint64_t objectId) { expectedDirectory_ = objectId; }

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::uint32_t Length() const { return FieldAt<std::uint32_t, kLengthAt>(bytes_); }
  [[nodiscard]] std::uint64_t CreationTime() const {
    return FieldAt<std::uint64_t, kCreationTimeAt>(bytes_);
  }
  [[nodiscard]] std::uint64_t ModificationTime() const {
    return FieldAt<std::uint64_t, kModificationTimeAt>(bytes_);
  }
  [[nodiscard]] std::uint64_t ChangeTime() const {
    return FieldAt<std::uint64_t, kChangeTimeAt>(bytes_);
  }
  [[nodiscard]] std::uint64_t AccessTime() const {
    return FieldAt<std::uint64_t, kAccessTimeAt>(bytes_);
  }
  [[nodiscard]] std::uint8_t Attributes() const { return bytes_[kAttributesAt]; }
  [[nodiscard]] std::uint64_t DirectoryObjectId() const {
    return FieldAt<std::uint64_t, kDirectoryObjectIdAt>(bytes_);
  }
  [[nodiscard]] std::uint64_t RecordValue() const {
    return FieldAt<std::uint64_t, kRecordValueAt>(bytes_);
  }
  [[nodiscard]] std::uint64_t FileSize() const {
    return FieldAt<std::uint64_t, kFileSizeAt>(bytes_);
  }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override;

  std::uint64_t expectedDirectory_ = 0;
  std::array<std::uint8_t, kSize> bytes_{};
};

// The record at `at` of `block`, of a file of the directory
// `directoryObject`. None when it is refused, which is told to `refusals`:
// a named file entry without an acceptable record is damage wherever it lies.
[[nodiscard]] std::optional<CFileEntryHeaderData> DecodeFileRecordOf(ByteView block,
                                                                     std::uint64_t at,
                                                                     std::uint64_t directoryObject,
                                                                     const RefusalPlace& refusals);

}  // namespace refsdig

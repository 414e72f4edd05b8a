// A directory's own metadata: its times, attributes and object identifier.
// It lies 40 bytes into the value of the directory's metadata entry.
#pragma once

#include <array>
#include <cstdint>

#include "format/struct_base.h"

namespace refsdig {

class CDirMTHeaderData final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "directory header";
  static constexpr std::uint32_t kSize = 128;
  static constexpr std::size_t kValueOffset = 40;        // behind the value's table header
  static constexpr std::size_t kCreationTimeAt = 0;      // u64 FILETIME
  static constexpr std::size_t kModificationTimeAt = 8;  // u64 FILETIME
  static constexpr std::size_t kChangeTimeAt = 16;       // u64 FILETIME
  static constexpr std::size_t kAccessTimeAt = 24;       // u64 FILETIME
  static constexpr std::size_t kAttributesAt = 32;       // u8
  static constexpr std::size_t kObjectIdAt = 40;         // u64: at least kFirstUserDirectoryId

  // Only directories made on the volume pass; the root directory's object
  // never does, it is the partition's root node instead.
  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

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
  [[nodiscard]] std::uint64_t ObjectId() const {
    return FieldAt<std::uint64_t, kObjectIdAt>(bytes_);
  }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override;

  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace refsdig

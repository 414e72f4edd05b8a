// The key of a name-keyed directory entry: a file, or a link to a
// sub-directory, and its name.
#pragma once

#include <cstdint>
#include <string>

#include "format/struct_base.h"

namespace refsdig {

class CSubEntryIdentifier final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "name key";
  static constexpr std::size_t kKeyTypeAt = 0;    // u16: kNameKeyType
  static constexpr std::size_t kEntryKindAt = 2;  // u16: kEntryFile or kEntrySubDirectory
  static constexpr std::size_t kNameAt = 4;       // UTF-16LE up to the key's end
  static constexpr std::uint16_t kNameKeyType = 0x30;
  static constexpr std::uint16_t kEntryFile = 1;
  static constexpr std::uint16_t kEntrySubDirectory = 2;

  // The entry's key length; set before decoding.
  void SetLength(std::uint32_t length) { length_ = length; }

  // Keys shorter than the type and kind words are refused; a key of just
  // those words is a file or link with an empty name. When memory for the
  // name cannot be had the key is still accepted, with an empty name.
  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return length_; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::uint16_t KeyType() const { return keyType_; }
  [[nodiscard]] std::uint16_t EntryKind() const { return entryKind_; }
  // The whole name in UTF-8, however long: cutting it to what a length
  // field can describe is the business of whoever stores it.
  [[nodiscard]] const std::string& GetName() const { return name_; }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override;

  std::uint32_t length_ = 0;
  std::uint16_t keyType_ = 0;
  std::uint16_t entryKind_ = 0;
  // As read by the last decode, accepted or not.
  std::uint16_t typeRead_ = 0;
  std::uint16_t kindRead_ = 0;
  std::string name_;
};

}  // namespace refsdig

// The properties the searches give every ReFS directory and file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "model/run_blob.h"
#include "refsdig/file_properties.h"

namespace refsdig {

class CSearchedPartitionInfo;

// Frees a name the heap holds. A name kept in its properties' own
// allocation (see CreateReFSFileProperties with a name) goes with them.
struct NameRelease {
  NameRelease() noexcept = default;
  explicit NameRelease(bool inPlace) noexcept : inPlace_(inPlace) {}
  // Arrays from new[] (AssignName, SetName, Load) are adopted as they are.
  NameRelease(std::default_delete<char[]>) noexcept {}  // NOLINT: implicit on purpose
  void operator()(char* name) const noexcept {
    if (!inPlace_) delete[] name;
  }

 private:
  bool inPlace_ = false;
};
using NameArray = std::unique_ptr<char[], NameRelease>;

// What a search fills in from a directory or file entry before it makes
// the properties object and moves the record into it.
struct ReFSFileInfo {
  // UTF-8, NUL-terminated; holds at least NameLength bytes before its NUL.
  // A name kept in place lives as long as the properties that hold it, so
  // it is never moved out of them.
  NameArray Name;
  std::uint16_t NameLength = 0;
  std::uint64_t Size = 0;  // 0 for directories
  std::uint16_t Attributes = 0;
  std::uint64_t CreationTime = 0;  // FILETIMEs, as on disk
  std::uint64_t ModificationTime = 0;
  std::uint64_t AccessTime = 0;
  std::uint64_t ChangeTime = 0;  // saved and loaded; no operation returns it
  std::uint8_t Deleted = 0;
  std::uint8_t Mark = 0;  // the host's; never saved
  RunBlobPtr Runs;        // none for directories

  // Name = a copy of `utf8` cut at a character boundary to the 65535 bytes
  // NameLength can count, NameLength its length without the NUL. False,
  // and nothing changed, when memory runs out.
  bool AssignName(std::string_view utf8) noexcept;
};

class CReFSFileProperties final : public IFileProperties {
 public:
  static constexpr std::uint32_t kFieldMask = 0x2ff;

  CReFSFileProperties() = default;
#if !REFSDIG_DESTRUCTOR_SLOT
  // Properties made with their name in place are an allocation larger than
  // the class: they are freed unsized, as they were made. (Where the
  // destructor is a slot, it frees them so already.)
  static void operator delete(void* storage) noexcept { ::operator delete(storage); }
#endif

  std::uint16_t GetNameLength() override { return info_.NameLength; }
  // The stored length counts the NUL, unlike the searches' names.
  void SetName(const char* name) override;
  const char* GetName() override { return info_.Name.get(); }
  std::uint64_t GetSize() override { return info_.Size; }
  std::uint16_t GetAttributes() override { return info_.Attributes; }
  REFSDIG_GET_TIME_TEXT(std::string_view())
  std::uint64_t* GetCreationTime(std::uint64_t* out) override;
  std::uint64_t* GetModificationTime(std::uint64_t* out) override;
  std::uint64_t* GetAccessTime(std::uint64_t* out) override;
  std::uint8_t IsDeleted() override { return info_.Deleted; }
  void SetDeleted(std::uint8_t deleted) override { info_.Deleted = deleted; }
  IDataRunList* CreateDataRunList() override;
  std::uint32_t GetFieldMask() override { return kFieldMask; }
  std::uint8_t GetMark() override { return info_.Mark; }
  std::uint8_t ExchangeMark(std::uint8_t mark) override;
  std::int32_t Save(IByteStream* stream) override;
  std::int32_t GetFileSystemKind() override { return kPropertiesKindReFS; }
  std::int32_t Load(IByteStream* stream) override;

  void SetAttributes(std::uint16_t attributes) { info_.Attributes = attributes; }

  // The searches fill the record and replace its runs through these.
  ReFSFileInfo& Info() { return info_; }
  [[nodiscard]] const ReFSFileInfo& Info() const { return info_; }

 protected:
  ~CReFSFileProperties() = default;
  REFSDIG_DELETING_DESTRUCTOR(CReFSFileProperties)

 private:
  ReFSFileInfo info_;
};

using ReFSPropertiesRef = std::unique_ptr<CReFSFileProperties, ReleaseRef>;

// Every field 0 or none, a reference count of 1; none when memory runs out.
ReFSPropertiesRef CreateReFSFileProperties() noexcept;
// Properties holding `info` and, in place of any name it has, `name` cut
// as AssignName cuts it, kept in the properties' own allocation: a search
// that keeps every node makes one allocation for both instead of two.
// None when memory runs out.
ReFSPropertiesRef CreateReFSFileProperties(ReFSFileInfo&& info, std::string_view name) noexcept;

// The properties of a partition's root: named "REFS" (length 4, without
// the NUL), directory attribute. The record is not read.
ReFSPropertiesRef CreateVolumeRootProperties(const CSearchedPartitionInfo* record) noexcept;

// The ReFS properties behind `properties`, or none for another class.
CReFSFileProperties* AsReFSFileProperties(IFileProperties* properties);

}  // namespace refsdig

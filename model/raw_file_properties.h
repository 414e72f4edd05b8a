// Properties of a file found by its content rather than through a file
// system. Its times come from a text the host wrote.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "model/common_file_properties.h"

namespace refsdig {

class CRAWFileProperties final : public CCommonFileProperties {
 public:
  static constexpr std::uint32_t kFieldMask = 0x1cf;
  static constexpr std::int32_t kNoFileType = -1;
  // What ExchangeMark answers, whatever the previous mark.
  static constexpr std::uint8_t kExchangeAnswer = 1;

  std::uint16_t GetNameLength() override { return nameLength_; }
  // The stored length leaves out the NUL and is 8 bits wide.
  void SetName(const char* name) override;
  const char* GetName() override { return name_.get(); }
  REFSDIG_GET_TIME_TEXT(timeText_)
  // Both are the time the text gives ("Y:M:D h:m:s" or "Y-M-D h-m-s"), as
  // a FILETIME; 0 when it gives none.
  std::uint64_t* GetCreationTime(std::uint64_t* out) override;
  std::uint64_t* GetModificationTime(std::uint64_t* out) override;
  std::uint64_t* GetAccessTime(std::uint64_t* out) override { return Store(out, 0); }
  std::uint32_t GetFieldMask() override { return kFieldMask; }
  std::uint8_t GetMark() override { return mark_; }
  std::uint8_t ExchangeMark(std::uint8_t mark) override {
    mark_ = mark;
    return kExchangeAnswer;
  }
  std::int32_t Save(IByteStream* stream) override;
  std::int32_t GetFileSystemKind() override { return kPropertiesKindRaw; }
  std::int32_t Load(IByteStream* stream) override;
  void GetFileType(std::int32_t* code, HostString* text) noexcept override;
  void GetRawValues(std::uint64_t* first, std::uint64_t* second) override;
  // Only an object that has runs takes new ones (and the size); the list
  // stays the caller's.
  void ReplaceDataRuns(IDataRunList* list, std::uint64_t size) override;

  // Texts are cut at a character boundary to the 255 bytes their saved
  // length can count; false when memory ran out.
  bool SetTimeText(std::string_view text) noexcept;
  bool SetFileType(std::int32_t code, std::string_view text) noexcept;
  void SetRawValues(std::uint64_t first, std::uint64_t second) {
    rawValue1_ = first;
    rawValue2_ = second;
  }

 protected:
  ~CRAWFileProperties() = default;
  REFSDIG_DELETING_DESTRUCTOR(CRAWFileProperties)

 private:
  std::unique_ptr<char[]> name_;
  std::uint8_t nameLength_ = 0;
  std::uint8_t mark_ = 0;
  std::string timeText_;
  std::string fileTypeText_;
  std::int32_t fileTypeCode_ = kNoFileType;
  std::uint64_t rawValue1_ = 0;
  std::uint64_t rawValue2_ = 0;
};

inline PropertiesRefTo<CRAWFileProperties> CreateRAWFileProperties() noexcept {
  return MakeProperties<CRAWFileProperties>();
}

}  // namespace refsdig

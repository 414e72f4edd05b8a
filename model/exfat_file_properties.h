// Properties of an exFAT file, as the host keeps them.
#pragma once

#include <cstdint>
#include <memory>

#include "model/common_file_properties.h"

namespace refsdig {

class CExFatFileProperties final : public CCommonFileProperties {
 public:
  static constexpr std::uint32_t kFieldMask = 0xff;
  // What ExchangeMark answers, whatever the previous mark.
  static constexpr std::uint8_t kExchangeAnswer = 1;

  std::uint16_t GetNameLength() override { return nameLength_; }
  // The stored length leaves out the NUL.
  void SetName(const char* name) override;
  const char* GetName() override { return name_.get(); }
  std::uint32_t GetFieldMask() override { return kFieldMask; }
  std::uint8_t GetMark() override { return mark_; }
  std::uint8_t ExchangeMark(std::uint8_t mark) override {
    mark_ = mark;
    return kExchangeAnswer;
  }
  std::int32_t Save(IByteStream* stream) override;
  std::int32_t GetFileSystemKind() override { return kPropertiesKindExFat; }
  std::int32_t Load(IByteStream* stream) override;
  // Takes the list over: the runs become its encoding and the list is
  // destroyed. The size is not used.
  void ReplaceDataRuns(IDataRunList* list, std::uint64_t size) override;

  void SetExtraValues(std::uint32_t first, std::uint32_t second) {
    extraValue1_ = first;
    extraValue2_ = second;
  }
  [[nodiscard]] std::uint32_t ExtraValue1() const { return extraValue1_; }
  [[nodiscard]] std::uint32_t ExtraValue2() const { return extraValue2_; }

 protected:
  ~CExFatFileProperties() = default;
  REFSDIG_DELETING_DESTRUCTOR(CExFatFileProperties)

 private:
  std::unique_ptr<char[]> name_;
  std::uint16_t nameLength_ = 0;
  std::uint8_t mark_ = 0;
  std::uint32_t extraValue1_ = 0;
  std::uint32_t extraValue2_ = 0;
};

inline PropertiesRefTo<CExFatFileProperties> CreateExFatFileProperties() noexcept {
  return MakeProperties<CExFatFileProperties>();
}

}  // namespace refsdig

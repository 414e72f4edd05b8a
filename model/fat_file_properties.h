// Properties of a FAT file, as the host keeps them. They carry no mark.
#pragma once

#include <cstdint>
#include <memory>

#include "model/common_file_properties.h"

namespace refsdig {

class CFATFileProperties final : public CCommonFileProperties {
 public:
  static constexpr std::uint32_t kFieldMask = 0xff;
  // What ExchangeMark answers, whatever it is given.
  static constexpr std::uint8_t kExchangeAnswer = 1;

  std::uint16_t GetNameLength() override { return nameLength_; }
  // The stored length leaves out the NUL.
  void SetName(const char* name) override;
  const char* GetName() override { return name_.get(); }
  std::uint32_t GetFieldMask() override { return kFieldMask; }
  std::uint8_t GetMark() override { return 0; }
  std::uint8_t ExchangeMark(std::uint8_t) override { return kExchangeAnswer; }
  std::int32_t Save(IByteStream* stream) override;
  std::int32_t GetFileSystemKind() override { return kPropertiesKindFAT; }
  std::int32_t Load(IByteStream* stream) override;

  void SetExtraValues(std::uint32_t first, std::uint32_t second) {
    extraValue1_ = first;
    extraValue2_ = second;
  }
  [[nodiscard]] std::uint32_t ExtraValue1() const { return extraValue1_; }
  [[nodiscard]] std::uint32_t ExtraValue2() const { return extraValue2_; }

 protected:
  ~CFATFileProperties() = default;
  REFSDIG_DELETING_DESTRUCTOR(CFATFileProperties)

 private:
  std::unique_ptr<char[]> name_;
  std::uint16_t nameLength_ = 0;
  std::uint32_t extraValue1_ = 0;
  std::uint32_t extraValue2_ = 0;
};

inline PropertiesRefTo<CFATFileProperties> CreateFATFileProperties() noexcept {
  return MakeProperties<CFATFileProperties>();
}

}  // namespace refsdig

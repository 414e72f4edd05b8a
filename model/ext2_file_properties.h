// Properties of a file of the ext family, as the host keeps them.
#pragma once

#include <cstdint>
#include <string>

#include "model/common_file_properties.h"

namespace refsdig {

class CExt2FileProperties final : public CCommonFileProperties {
 public:
  static constexpr std::uint32_t kFieldMask = 0xff;
  static constexpr const char* kUnknownName = "Unknown";

  std::uint16_t GetNameLength() override { return static_cast<std::uint16_t>(name_.size()); }
  // No name is stored as kUnknownName.
  void SetName(const char* name) override;
  const char* GetName() override { return name_.c_str(); }
  std::uint32_t GetFieldMask() override { return kFieldMask; }
  // The mark is a flag: 1 or 0.
  std::uint8_t GetMark() override { return marked_ ? 1 : 0; }
  std::uint8_t ExchangeMark(std::uint8_t mark) override;
  std::int32_t Save(IByteStream* stream) override;
  std::int32_t GetFileSystemKind() override { return kPropertiesKindExt; }
  std::int32_t Load(IByteStream* stream) override;

 protected:
  ~CExt2FileProperties() = default;
  REFSDIG_DELETING_DESTRUCTOR(CExt2FileProperties)

 private:
  std::string name_;  // at most the 65535 bytes its saved length can count
  bool marked_ = false;
};

inline PropertiesRefTo<CExt2FileProperties> CreateExt2FileProperties() noexcept {
  return MakeProperties<CExt2FileProperties>();
}

}  // namespace refsdig

// Properties of an NTFS file, as the host keeps them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/common_file_properties.h"

namespace refsdig {

// One element of the host's list of value pairs.
struct ValuePair {
  std::uint64_t First = 0;
  std::uint64_t Second = 0;
};

class CNTFSFileProperties final : public CCommonFileProperties {
 public:
  static constexpr std::uint32_t kFieldMask = 0x2ff;

  std::uint16_t GetNameLength() override { return nameLength_; }
  // The stored length counts the NUL, as for ReFS.
  void SetName(const char* name) override;
  const char* GetName() override { return name_.get(); }
  std::uint32_t GetFieldMask() override { return kFieldMask; }
  std::uint8_t GetMark() override { return mark_; }
  std::uint8_t ExchangeMark(std::uint8_t mark) override;
  std::int32_t Save(IByteStream* stream) override;
  std::int32_t GetFileSystemKind() override { return kPropertiesKindNTFS; }
  std::int32_t Load(IByteStream* stream) override;
  std::uint8_t GetExtraFlag() override { return extraFlag_; }

  void SetExtraFlag(std::uint8_t flag) { extraFlag_ = flag; }
  void SetExtraValue64(std::uint64_t value) { extraValue64_ = value; }
  [[nodiscard]] std::uint64_t ExtraValue64() const { return extraValue64_; }
  // None: no list, which saves as a pair count of 0, as an empty list does.
  void SetPairList(std::optional<std::vector<ValuePair>> pairs) { pairList_ = std::move(pairs); }
  [[nodiscard]] const std::optional<std::vector<ValuePair>>& PairList() const { return pairList_; }

 protected:
  ~CNTFSFileProperties() = default;
  REFSDIG_DELETING_DESTRUCTOR(CNTFSFileProperties)

 private:
  std::unique_ptr<char[]> name_;
  std::uint16_t nameLength_ = 0;
  std::uint8_t extraFlag_ = 0;
  std::uint8_t mark_ = 0;
  std::uint64_t extraValue64_ = 0;
  std::optional<std::vector<ValuePair>> pairList_;
};

inline PropertiesRefTo<CNTFSFileProperties> CreateNTFSFileProperties() noexcept {
  return MakeProperties<CNTFSFileProperties>();
}

}  // namespace refsdig

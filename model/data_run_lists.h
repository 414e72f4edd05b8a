// The three kinds of run list: the one the searches collect runs in, and
// the two that a decoded run blob becomes.
#pragma once

#include <cstdint>

#include "refsdig/data_run_list.h"

namespace refsdig {

class CReFSDataRunList final : public IDataRunList {
 public:
  REFSDIG_DELETING_DESTRUCTOR(CReFSDataRunList)
  std::int32_t GetKind() override { return kRunListKindReFS; }
};

class CNoneResidentNTFSDataRunList final : public IDataRunList {
 public:
  REFSDIG_DELETING_DESTRUCTOR(CNoneResidentNTFSDataRunList)
  std::int32_t GetKind() override { return kRunListKindNonResidentNTFS; }
};

// Holds one run and a value the other file systems' hosts give meaning to;
// its saved form is the saved list followed by that value.
class CResidentNTFSDataRunList final : public IDataRunList {
 public:
  REFSDIG_DELETING_DESTRUCTOR(CResidentNTFSDataRunList)
  std::int32_t IsResident() override { return 1; }
  std::uint32_t GetResidentValue() override { return residentValue_; }
  void Save(IByteStream* stream) override;
  void Load(IByteStream* stream) override;
  std::int32_t GetKind() override { return kRunListKindResidentNTFS; }

  void SetResidentValue(std::uint32_t value) { residentValue_ = value; }

 private:
  std::uint32_t residentValue_ = 0;
};

}  // namespace refsdig

// The host's receiver of the versions a complete search kept: it copies
// every version of one record's items, with where each was seen in the
// image, into the listing's version map.
#pragma once

#include <cstdint>

#include "host/items/found_versions.h"
#include "refsdig/item_versions.h"

namespace refsdig::host {

class VersionCollector final : public IVersionReceiver {
 public:
  VersionCollector(VersionMap& versions, std::uint64_t windowOffset, std::uint32_t sectorSize)
      : versions_(versions), windowOffset_(windowOffset), sectorSize_(sectorSize) {}

  std::int32_t AddVersion(CSearchedPartitionInfo*, const ItemVersion* v) override;

 private:
  VersionMap& versions_;
  std::uint64_t windowOffset_;
  std::uint32_t sectorSize_;
};

}  // namespace refsdig::host

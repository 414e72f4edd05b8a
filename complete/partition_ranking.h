// Ranking the found partitions for the host: how they were found and how
// much was found in them.
#pragma once

#include <cstdint>
#include <vector>

#include "refsdig/partition_info.h"

namespace refsdig {

struct PartitionToRank {
  CReFSSearchedPartitionInfo* record;
  std::uint64_t order;  // when it was registered: ties end here
};

// The records best first, each with its Score set.
std::vector<CReFSSearchedPartitionInfo*> RankPartitions(std::vector<PartitionToRank> partitions);

}  // namespace refsdig

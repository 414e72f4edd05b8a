// A run of a file's data as an extent record gives it.
#pragma once

#include <cstdint>
#include <vector>

namespace refsdig {

// 16 KiB blocks from the volume start.
struct BlockRun {
  std::uint64_t firstBlock;
  std::uint64_t blockCount;
  bool operator==(const BlockRun&) const = default;
};
using BlockRuns = std::vector<BlockRun>;

}  // namespace refsdig

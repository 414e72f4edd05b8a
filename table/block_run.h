// A run of a file's data as an extent record gives it.
#pragma once

#include <cstdint>
#include <vector>

#include "model/run_blob.h"

namespace refsdig {

// 16 KiB blocks from the volume start.
struct BlockRun {
  std::uint64_t firstBlock;
  std::uint64_t blockCount;
  bool operator==(const BlockRun&) const = default;
};
using BlockRuns = std::vector<BlockRun>;

// The runs as a node's properties keep them, merged where one continues
// the other as a run list merges them; none when there are none or memory
// ran out.
RunBlobPtr EncodeBlockRuns(const BlockRuns& runs) noexcept;

}  // namespace refsdig

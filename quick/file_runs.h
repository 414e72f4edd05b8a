// Where a file's data lies: the runs of its extent table, gathered from
// extent records inline in the file record's block and from child extent
// blocks of their own.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "format/byte_view.h"
#include "quick/quick_context.h"

namespace refsdig {

// 16 KiB blocks from the volume start.
struct BlockRun {
  std::uint64_t firstBlock;
  std::uint64_t blockCount;
  bool operator==(const BlockRun&) const = default;
};
using BlockRuns = std::vector<BlockRun>;

// One collector per file record: child blocks refer to each other by
// numbers read from disk, so each is read at most once per file and the
// descent stops kMaxDepth levels down, keeping what was gathered.
class FileRunCollector {
 public:
  static constexpr int kMaxDepth = 16;

  explicit FileRunCollector(const QuickContext& context) : context_(context) {}

  // The runs of the extent table at position `table` of `block`.
  BlockRuns CollectFileRuns(ByteView block, std::uint64_t table);
  // The runs of the extent node at position `node`: a leaf of extent
  // records, or an index of child blocks.
  BlockRuns CollectNodeRuns(ByteView block, std::uint64_t node, int depth = 0);

 private:
  struct Gather;
  BlockRuns CollectChildRuns(std::uint64_t childBlock, int depth);

  const QuickContext& context_;
  std::set<std::uint64_t> childrenRead_;
};

}  // namespace refsdig

#include "complete/file_extents.h"

#include "table/extent_walk.h"

namespace refsdig {
namespace {

// The complete search knows no volume size when it meets an extent, so
// neither records nor references are bounded.
constexpr std::uint64_t kNoBound = 0;

// Runs, and child block numbers in the order the tree names them; every
// structure visited costs the block's budget one.
struct Gather {
  BlockRuns& runs;
  ChildBlocks& children;
  VisitBudget& budget;

  bool Visit() { return budget.Take(); }
  void Record(std::uint64_t first, std::uint64_t count) { runs.push_back({first, count}); }
  void Child(std::uint64_t block) { children.push_back(block); }
};

}  // namespace

bool RunsCoverSize(std::uint64_t blocks, std::uint64_t bytesPerBlock, std::uint64_t size) {
  if (bytesPerBlock == 0) return size == 0;
  return blocks >= size / bytesPerBlock + (size % bytesPerBlock != 0 ? 1 : 0);
}

std::uint64_t AddBlockCounts(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

void GatherFileExtents(ByteView block, std::uint64_t table, BlockRuns& runs, ChildBlocks& children,
                       VisitBudget& budget) {
  runs.clear();
  Gather gather{runs, children, budget};
  WalkExtentTable(block, table, kNoBound, gather);
}

BlockRuns GatherNodeExtents(ByteView block, std::uint64_t at, ChildBlocks& children,
                            VisitBudget& budget) {
  BlockRuns runs;
  Gather gather{runs, children, budget};
  WalkExtentNode(block, at, kNoBound, gather);
  return runs;
}

}  // namespace refsdig

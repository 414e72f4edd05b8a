// A file's extents as far as the block holding its record tells them: the
// runs recorded there, and the numbers of the child extent blocks it points
// to. The complete search never reads a block on demand; child blocks are
// met by the scan on their own and joined to the file when trees are built.
#pragma once

#include <cstdint>
#include <vector>

#include "format/byte_view.h"
#include "table/block_run.h"
#include "table/visit_budget.h"

namespace refsdig {

using ChildBlocks = std::vector<std::uint64_t>;

// The extent table at position `table` of `block` (the file record's
// position plus its header length): its runs, in table order, replace what
// `runs` held (a buffer the caller reuses from file to file); the child
// block numbers it refers to are appended to `children`.
void GatherFileExtents(ByteView block, std::uint64_t table, BlockRuns& runs, ChildBlocks& children,
                       VisitBudget& budget);

// One extent node at position `node`: a leaf of extent records gives runs,
// an index node (no element an extent record) gives child block numbers.
BlockRuns GatherNodeExtents(ByteView block, std::uint64_t node, ChildBlocks& children,
                            VisitBudget& budget);

// True when `blocks` blocks of `bytesPerBlock` bytes hold `size` bytes;
// computed without a product that could wrap.
[[nodiscard]] bool RunsCoverSize(std::uint64_t blocks, std::uint64_t bytesPerBlock,
                                 std::uint64_t size);
// The sum of two block counts, held at 2^64 - 1: so many blocks cover any
// file anyway.
[[nodiscard]] std::uint64_t AddBlockCounts(std::uint64_t a, std::uint64_t b);

}  // namespace refsdig

// A file's extents as far as the block holding its record tells them: the
// runs recorded there, and the numbers of the child extent blocks it points
// to. The complete search never reads a block on demand; child blocks are
// met by the scan on their own and joined to the file when trees are built.
#pragma once

#include <cstdint>
#include <vector>

#include "format/byte_view.h"
#include "format/geometry.h"
#include "quick/file_runs.h"

namespace refsdig {

using ChildBlocks = std::vector<std::uint64_t>;

// How many structures the extent decoders may still visit in one block. A
// well-formed block cannot hold more elements and records than it has
// bytes, so this never binds on real data; on hostile data, where offsets
// may point any number of times at the same node, it keeps the work of one
// block linear in its size.
class VisitBudget {
 public:
  static constexpr std::uint32_t kVisitsPerBlock = kMetadataBlockSize;

  // False once the budget is spent; every visit costs one.
  bool Take() {
    if (left_ == 0) return false;
    --left_;
    return true;
  }

 private:
  std::uint32_t left_ = kVisitsPerBlock;
};

// The extent table at position `table` of `block` (the file record's
// position plus its header length): the runs in table order; the child
// block numbers it refers to are appended to `children`.
BlockRuns GatherFileExtents(ByteView block, std::uint64_t table, ChildBlocks& children,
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

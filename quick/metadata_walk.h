// The body of the quick search: from the superblock to the checkpoints, to
// the object table, and on breadth-first through every block an entry
// refers to.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "format/byte_view.h"
#include "interface/internal_status.h"
#include "quick/block_batch.h"
#include "quick/quick_context.h"
#include "quick/walk_progress.h"
#include "table/block_run.h"

namespace refsdig {

// The superblock, its checkpoints and the object table's root block: where
// both the whole walk and a point lookup begin. Only the superblock and its
// checkpoint references end it with a status; `root` is 0 when no
// checkpoint led to the object table. Every refusal is told to the
// context's damage report.
[[nodiscard]] Status FindObjectTableRoot(const QuickContext& context, std::uint64_t& root);

// Tells the damage report of a block that could not be read (a shortage of
// memory is no damage of the volume), and returns `status`.
Status NoteUnreadBlock(const QuickContext& context, Status status, std::uint64_t block);

class MetadataWalk {
 public:
  // `readAhead` blocks of the queue are read at a time (see BlockBatch).
  MetadataWalk(const QuickContext& context, WalkProgress& progress,
               std::size_t readAhead = BlockBatch::kDefaultBlocks)
      : context_(context), progress_(progress), batch_(readAhead) {}

  // Only the superblock and its checkpoint pointers end the walk with a
  // status; everything later that fails is skipped. A stop is kOk.
  // `stopped` tells the caller that the host stopped the walk.
  [[nodiscard]] Status WalkMetadata(bool& stopped);

 private:
  // The walk after its first report, up to the last block.
  [[nodiscard]] Status WalkFromSuperblock(bool& stopped);
  void VisitBlock(std::uint64_t block);

  // The bytes of a block to visit: from the batch, refilled from the queue
  // when it lacks the block, else read alone into `alone`.
  std::optional<ByteView> BlockToVisit(std::uint64_t number, BlockRead& alone);

  const QuickContext& context_;
  WalkProgress& progress_;
  BlockBatch batch_;
  std::vector<std::uint64_t> ahead_;  // reused by every refill
  BlockRuns fileRuns_;                // reused by every file
};

}  // namespace refsdig

// The body of the quick search: from the superblock to the checkpoints, to
// the object table, and on breadth-first through every block an entry
// refers to.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "format/byte_view.h"
#include "interface/internal_status.h"
#include "quick/block_batch.h"
#include "quick/quick_context.h"
#include "quick/walk_progress.h"
#include "table/block_run.h"

namespace refsdig {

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
  // Adds the checkpoint's table references to `tables`; a checkpoint that
  // fails is told to the damage report.
  void ReadCheckpoint(std::uint64_t checkpoint, std::set<std::uint64_t>& tables);
  // Schedules the first of `tables` whose block belongs to the object table.
  void FindObjectTable(const std::set<std::uint64_t>& tables);
  void VisitBlock(std::uint64_t block);
  // Tells the damage report that `kind` was refused in block `block`, and
  // returns `status`.
  Status Refuse(Status status, DamageKind kind, std::uint64_t block, const FieldRefusal& why) const;
  // Tells the damage report of a block that could not be read (a shortage
  // of memory is no damage of the volume), and returns `status`.
  Status NoteUnread(Status status, std::uint64_t block) const;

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

// The body of the quick search: from the superblock to the checkpoints, to
// the object table, and on breadth-first through every block an entry
// refers to.
#pragma once

#include <cstdint>
#include <set>

#include "interface/status.h"
#include "quick/quick_context.h"
#include "quick/walk_progress.h"

namespace refsdig {

class MetadataWalk {
 public:
  MetadataWalk(const QuickContext& context, WalkProgress& progress)
      : context_(context), progress_(progress) {}

  // Only the superblock and its checkpoint pointers end the walk with a
  // status; everything later that fails is skipped. A stop is kOk.
  // `stopped` tells the caller that the host stopped the walk.
  [[nodiscard]] Status WalkMetadata(bool& stopped);

 private:
  // The walk after its first report, up to the last block.
  [[nodiscard]] Status WalkFromSuperblock(bool& stopped);
  // Adds the checkpoint's table references to `tables`.
  [[nodiscard]] Status ReadCheckpoint(std::uint64_t checkpoint, std::set<std::uint64_t>& tables);
  // Schedules the first of `tables` whose block belongs to the object table.
  void FindObjectTable(const std::set<std::uint64_t>& tables);
  void VisitBlock(std::uint64_t block);
  // Tells the damage report what a failed step of block `block` means;
  // a shortage of memory is no damage of the volume.
  void NoteFailure(Status status, std::uint64_t block) const;

  const QuickContext& context_;
  WalkProgress& progress_;
};

}  // namespace refsdig

// Where a file's data lies: the runs of its extent table, gathered from
// extent records inline in the file record's block and from child extent
// blocks of their own.
#pragma once

#include <cstdint>
#include <set>

#include "format/byte_view.h"
#include "quick/quick_context.h"
#include "table/block_run.h"
#include "table/visit_budget.h"

namespace refsdig {

// One collector per file record: child blocks refer to each other by
// numbers read from disk, so each is read at most once per file and the
// descent stops kMaxDepth levels down, keeping what was gathered. Every
// structure visited in the record's block costs that block's budget; a
// child block read for the file has a budget of its own. A file gets at
// most as many runs as the volume has blocks.
class FileRunCollector {
 public:
  static constexpr int kMaxDepth = 16;

  // Runs past the volume end are told to `refusals`.
  FileRunCollector(const QuickContext& context, VisitBudget& budget, RefusalPlace refusals)
      : context_(context), budget_(budget), refusals_(refusals) {}

  // Appends to `runs` the runs of the extent table at position `table` of
  // `block`. The caller may hand the same array to every file, so that
  // gathering costs no allocation once it has grown.
  void CollectFileRuns(ByteView block, std::uint64_t table, BlockRuns& runs);
  // The same for the extent node at position `node` of block `number`: a
  // leaf of extent records, or an index of child blocks.
  void CollectNodeRuns(std::uint64_t number, ByteView block, std::uint64_t node,
                       VisitBudget& budget, int depth, BlockRuns& runs);

 private:
  struct Gather;
  void CollectChildRuns(std::uint64_t childBlock, int depth, BlockRuns& runs);
  [[nodiscard]] bool HasRoomForRuns() const;

  const QuickContext& context_;
  VisitBudget& budget_;  // the record's block's
  RefusalPlace refusals_;
  std::set<std::uint64_t> childrenRead_;
  std::uint64_t runsTaken_ = 0;  // for the file, from every block
};

}  // namespace refsdig

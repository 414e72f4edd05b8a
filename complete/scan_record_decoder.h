// The entries of a table that become the complete search's sightings:
// directory metadata and files' named entries.
#pragma once

#include <cstdint>
#include <string>

#include "complete/scan_context.h"
#include "format/byte_view.h"
#include "interface/damage_counts.h"
#include "table/table_node.h"
#include "table/visit_budget.h"

namespace refsdig {

// True when `deleted` is set and the quick search saw the item live: a
// stale copy of something current.
[[nodiscard]] bool IsSupersededCopy(const QuickResultCache& cache, std::uint32_t deleted,
                                    std::uint64_t nodeId);

class ScanRecordDecoder {
 public:
  // `place` and `deleted` are those of the entry about to be decoded;
  // `budget` the block's, spent by the extent walks of its files, and
  // `runs` a buffer for a file's runs that the block's files share.
  ScanRecordDecoder(const ScanContext& context, ByteView block, const EntryPlace& place,
                    std::uint32_t deleted, VisitBudget& budget, BlockRuns& runs,
                    RefusalPlace refusals)
      : context_(context),
        block_(block),
        place_(place),
        deleted_(deleted),
        budget_(budget),
        runs_(runs),
        refusals_(refusals) {}

  // The directory whose metadata value lies at `value` of the table of
  // `tableObject`; StopBlock for a deleted recycle bin, which abandons the
  // rest of its block.
  EntryVerdict DecodeDirectoryRecord(std::uint64_t value, std::uint64_t tableObject);
  // A named entry of the directory `directoryObject`: true when it was a
  // file's, so its bytes are not slack.
  bool DecodeNameEntry(const TableEntry& entry, std::uint64_t directoryObject);

 private:
  bool DecodeFileRecord(const std::string& name, std::uint64_t record,
                        std::uint64_t directoryObject);

  const ScanContext& context_;
  ByteView block_;
  const EntryPlace& place_;
  std::uint32_t deleted_;
  VisitBudget& budget_;
  BlockRuns& runs_;
  RefusalPlace refusals_;  // where what the entry's value fails goes
};

}  // namespace refsdig

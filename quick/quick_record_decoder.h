// The entries of a table that become the quick search's result nodes:
// directory metadata, files' named entries and the volume label.
#pragma once

#include <cstdint>
#include <string>

#include "format/byte_view.h"
#include "interface/damage_counts.h"
#include "quick/quick_context.h"
#include "table/block_run.h"
#include "table/table_node.h"
#include "table/visit_budget.h"

namespace refsdig {

class QuickRecordDecoder {
 public:
  // `deleted` is the flag of the entry about to be decoded; `budget` the
  // block's, spent by the extent walks of its files; `runs` the block's
  // array the runs of each file are gathered in, reused file after file.
  QuickRecordDecoder(const QuickContext& context, ByteView block, std::uint32_t deleted,
                     VisitBudget& budget, BlockRuns& runs, RefusalPlace refusals)
      : context_(context),
        block_(block),
        deleted_(deleted),
        budget_(budget),
        runs_(runs),
        refusals_(refusals) {}

  // Hands over the partition's root with the label the entry holds.
  void DecodeVolumeLabel(const TableEntry& entry);
  // The directory whose metadata value lies at `value` of the table of
  // `tableObject`; StopBlock for a deleted recycle bin, which abandons the
  // rest of its block.
  EntryVerdict DecodeDirectoryRecord(std::uint64_t value, std::uint64_t tableObject);
  // A named entry of the directory `directoryObject`: true when it was
  // recognised (a sub-directory link or a file), so its bytes are not slack.
  bool DecodeNameEntry(const TableEntry& entry, std::uint64_t directoryObject);

 private:
  bool DecodeFileRecord(const std::string& name, std::uint64_t record,
                        std::uint64_t directoryObject);

  const QuickContext& context_;
  ByteView block_;
  std::uint32_t deleted_;
  VisitBudget& budget_;
  BlockRuns& runs_;
  RefusalPlace refusals_;  // where what the entry's value fails goes
};

}  // namespace refsdig

#include "table/block_run.h"

#include "model/data_run_lists.h"

namespace refsdig {

bool AppendBlockRuns(const BlockRuns& runs, CReFSDataRunList& list) noexcept {
  for (const BlockRun& run : runs)
    if (!list.AppendRun(DataRun{static_cast<std::int64_t>(run.firstBlock), run.blockCount}))
      return false;
  return true;
}

RunBlobPtr EncodeBlockRuns(const BlockRuns& runs) noexcept {
  // Nearly every file has one run, which has nothing to merge with: it
  // needs no list (and its allocations) on the way to its blob.
  if (runs.size() == 1) {
    const DataRun run{static_cast<std::int64_t>(runs.front().firstBlock), runs.front().blockCount};
    return EncodeRuns(std::span<const DataRun>(&run, 1));
  }
  CReFSDataRunList list;
  if (!AppendBlockRuns(runs, list)) return nullptr;
  return EncodeRunBlob(&list);
}

}  // namespace refsdig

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
  CReFSDataRunList list;
  if (!AppendBlockRuns(runs, list)) return nullptr;
  return EncodeRunBlob(&list);
}

}  // namespace refsdig

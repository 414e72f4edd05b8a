#include "table/block_run.h"

#include <new>
#include <span>

namespace refsdig {

RunBlobPtr EncodeBlockRuns(const BlockRuns& runs) noexcept {
  // Every file's runs become a blob: they go straight into it, through an
  // array on the stack for the few runs nearly every file has, instead of
  // a run list that allocates each run on the way.
  constexpr std::size_t kRunsOnStack = 16;
  DataRun onStack[kRunsOnStack];
  std::vector<DataRun> onHeap;
  DataRun* at = onStack;
  if (runs.size() > kRunsOnStack) {
    try {
      onHeap.resize(runs.size());
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    at = onHeap.data();
  }
  for (std::size_t i = 0; i < runs.size(); ++i)
    at[i] = DataRun{static_cast<std::int64_t>(runs[i].firstBlock), runs[i].blockCount};
  return EncodeMergedRuns(std::span<const DataRun>(at, runs.size()));
}

}  // namespace refsdig

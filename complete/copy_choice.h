// Which of an item's sightings the host is given as its copy.
#pragma once

#include "refsdig/file_node.h"
#include "registry/quick_result_cache.h"

namespace refsdig {

// True when `candidate` should replace `best` as an item's chosen copy.
// `cache` gives the names a quick search met, which tell a renamed copy
// from the current one.
[[nodiscard]] bool IsBetterCopy(CFileNode* best, CFileNode* candidate,
                                const QuickResultCache& cache);

}  // namespace refsdig

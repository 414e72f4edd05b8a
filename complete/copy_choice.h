// Which of an item's sightings the host is given as its copy.
#pragma once

#include "refsdig/file_node.h"

namespace refsdig {

// True when `candidate` should replace `best` as an item's chosen copy.
[[nodiscard]] bool IsBetterCopy(CFileNode* best, CFileNode* candidate);

}  // namespace refsdig

// The root node of a found partition's tree.
#pragma once

#include <memory>

#include "refsdig/file_node.h"
#include "refsdig/partition_info.h"

namespace refsdig {

// Node 1, with the record's geometry and origin, file-system type 10 and
// properties named "REFS" (none when they could not be made). None when
// the node itself cannot be made.
std::unique_ptr<CFileSystemNode> CreateRootNode(const CReFSSearchedPartitionInfo& record);

}  // namespace refsdig

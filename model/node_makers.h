// The library's makers of result nodes.
#pragma once

#include <cstdint>
#include <memory>

#include "refsdig/file_node.h"
#include "refsdig/file_properties.h"

namespace refsdig {

std::unique_ptr<CFileNode> CreateFileNode();
std::unique_ptr<CFileSystemNode> CreateFileSystemNode();
// Both searches make every directory and file node with it; the node adopts
// the reference. None without properties or memory.
std::unique_ptr<CFileNode> MakeFileNode(std::int64_t id, std::int64_t parentId,
                                        PropertiesRef properties);
// Properties for the clone of a file-system node of `type`: the file
// system's name and the directory attribute; none for types without a
// properties class.
PropertiesRef CreatePropertiesForFileSystem(std::uint32_t type);

}  // namespace refsdig

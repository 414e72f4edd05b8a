// What a partition listing takes from the library: the fields of a found
// partition's record, placed in the image; the label of its root nodes; and
// the tree of its items once their states are settled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/items/item_list.h"
#include "host/items/partition_listing.h"
#include "refsdig/file_node.h"
#include "refsdig/partition_info.h"

namespace refsdig::host {

// Where a record's sector lies in the image, in bytes; none when that does
// not fit 64 bits (a record guessed from a block number can begin "before"
// sector 0 and wrap round).
std::optional<std::uint64_t> ImageByteOf(std::uint64_t windowOffset, std::uint64_t sector,
                                         std::uint32_t sectorSize);

// Fills the partition's fields that come from a record of a search over a
// window that begins at `windowOffset` of the image.
void TakeRecord(const CReFSSearchedPartitionInfo& record, std::uint64_t windowOffset,
                std::uint32_t sectorSize, PartitionListing& partition);

// The first label among the roots.
std::optional<std::string> FirstLabel(const std::vector<CFileSystemNode*>& roots);

// The partition's tree from its items, once their states are settled, and
// whether each version of them still has its data.
void PlantTree(PartitionListing& partition, ItemList items);

}  // namespace refsdig::host

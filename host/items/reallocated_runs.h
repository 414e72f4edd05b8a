// Deleted files whose blocks a live file of the same partition now uses:
// their bytes there are the live file's, not theirs ("realloc" in the
// listings, "overwritten" in a recovery). The live files' clusters are kept
// as one sorted set of ranges, so a partition of a million files costs a
// sort and a binary search per run, not a comparison of every pair.
#pragma once

#include <cstdint>
#include <vector>

#include "host/items/item.h"
#include "host/items/item_list.h"

namespace refsdig::host {

// Sets `reallocatedClusters` of every deleted file in `items` (one
// partition's) to the number of its data clusters that a live file's data
// also covers; `clusterBytes` cuts runs at the file's size (0: runs taken
// whole). Returns how many files it marked.
std::uint64_t MarkReallocated(ItemList& items, std::uint64_t clusterBytes);

// The clusters that hold the file's data, as counted above: a file whose
// `reallocatedClusters` reach it is overwritten whole.
std::uint64_t DataClusterCount(const Item& item, std::uint64_t clusterBytes);

// How much of a file's data a live file now uses: none, some or every one
// of its data clusters.
enum class Overwriting : std::uint8_t { kNone, kPartly, kWhole };
Overwriting OverwritingOf(const Item& item, std::uint64_t clusterBytes);

// What a recovery calls a reallocated file: "overwritten" when a live file
// now uses every one of its data clusters, "partly overwritten" when some;
// null when none. `cat` and `stat` say it in the same words.
const char* OverwrittenText(Overwriting overwriting);
inline const char* OverwrittenText(const Item& item, std::uint64_t clusterBytes) {
  return OverwrittenText(OverwritingOf(item, clusterBytes));
}

// For each of `others` (which need not be among `items`), the number of its
// data clusters that a live file among `items` also covers.
std::vector<std::uint64_t> LiveOverlaps(const ItemList& items,
                                        const std::vector<const Item*>& others,
                                        std::uint64_t clusterBytes);

}  // namespace refsdig::host

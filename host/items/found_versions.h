// The versions of an item the complete search kept beside its chosen copy:
// what the old blocks copy-on-write left on the disk still record of it.
// Each is copied out of the library like an item, with where it was seen
// and whether its data is still its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/items/item.h"
#include "host/items/item_list.h"

namespace refsdig::host {

struct VersionSighting {
  std::uint64_t imageByte = 0;  // where the block lies in the image
  std::uint64_t blockNumber = 0;
  std::uint64_t sequence = 0;
  bool inFreeSpace = false;  // a remnant in the block's free space
};

struct FoundVersion {
  std::uint32_t number = 0;  // 1 for the oldest
  Item item;                 // this version's name, size, times, attributes and runs
  bool chosen = false;       // the copy listed as the item
  std::vector<VersionSighting> places;
  std::uint32_t placesNotKept = 0;
  // None of its data clusters is used by a live file (the live version
  // itself aside): what its runs hold is still this version's data.
  bool intact = false;
};

struct FoundVersions {
  std::vector<FoundVersion> versions;
  std::uint64_t sightingsNotKept = 0;  // distinct sightings past the library's cap
};

using VersionMap = std::map<std::int64_t, FoundVersions>;

// "live" for the version the live metadata lists, "old" for the others of a
// live item, else the item's own state ("deleted", "unknown").
const char* VersionStateName(const Item& item, const FoundVersion& version);

// Of each live item among `items` (one partition's) that has versions,
// marks as chosen the version whose name, size, attributes, times and runs
// are the item's: where its values came from the partition's live metadata
// after a search that could not tell live copies from old ones, the copy
// that search chose may be an older one. Where no version has them (the
// live copy was not among those kept), none is chosen, so that every
// version kept is written and measured as an old one. The other items'
// versions are left as they are.
void ChooseLiveVersions(VersionMap& versions, const ItemList& items);

// Sets each version's state, `reallocatedClusters` and `intact` from the
// item it belongs to and the live files among `items` (one partition's).
void MarkIntactVersions(VersionMap& versions, const ItemList& items, std::uint64_t clusterBytes);

// `name` with ";vK" before its extension: "a.txt" -> "a;v2.txt", "notes" ->
// "notes;v2", ".profile" -> ".profile;v2".
std::string VersionedName(const std::string& name, std::uint32_t number);

}  // namespace refsdig::host

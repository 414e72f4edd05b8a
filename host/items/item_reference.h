// What a user names an item by on the command line: its identifier (as `ls`
// shows it, decimal or 0x-hex) or its path from the root ("/a/b.txt"). The
// virtual orphan directory is identifier 0 or "/$OrphanFiles".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/items/partition_listing.h"

namespace refsdig::host {

struct ItemReference {
  std::optional<std::int64_t> id;  // set, or else path is
  std::string path;
};

// None when the text is neither an identifier nor a path from the root.
std::optional<ItemReference> ParseItemReference(const std::string& text);

// The same, telling the user on stderr when the text names nothing, so every
// command refuses a bad item in the same words.
std::optional<ItemReference> ParseItemReferenceOrComplain(const std::string& text);

struct LocatedItem {
  std::size_t partition = 0;  // index into the partitions searched
  std::size_t index = 0;  // in that partition's tree; FileTree::kOrphans for the virtual directory
};

// The item in the first partition that holds it; a live item wins over a
// deleted one of the same path.
std::optional<LocatedItem> Locate(const std::vector<PartitionListing>& partitions,
                                  const ItemReference& reference);

// True when the located item can hold others: a directory or the orphans.
bool IsContainer(const PartitionListing& partition, std::size_t index);

}  // namespace refsdig::host

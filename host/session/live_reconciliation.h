// Telling live items from remnants in what the complete search committed for
// one partition, by that partition's own live metadata (what a quick search
// of it listed). The two searches number their items apart, so an item is
// matched by what it is: directory or file, its name and creation time, and
// the directory it sits in, matched first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "host/items/item.h"
#include "host/items/item_list.h"

namespace refsdig::host {

struct ReconcileCounts {
  std::uint64_t live = 0;
  std::uint64_t deleted = 0;
  std::uint64_t unknown = 0;
};

// What an item is, apart from the number a search gave it. A creation time
// stays with a file through renames of its folder and new versions of its
// record, so with the name it tells one file from its namesakes. The name
// takes part through its hash first, so that sorting compares names only
// where the numbers are equal.
struct ItemKey {
  bool directory;
  std::uint64_t created;
  std::size_t nameHash;
  auto operator<=>(const ItemKey&) const = default;
};
ItemKey KeyOf(const Item& item);

// A walk's items by what they are: the walk's half of matching. It can be
// made as soon as the walk is in, apart from the committed items (on another
// thread while those are copied). It points into the walk's items, which
// must outlive it; an ItemList moves without moving them.
class LiveWalkIndex {
 public:
  explicit LiveWalkIndex(const ItemList& walk);

  // The walk item a committed item is, if any. Of namesakes in the directory
  // `parentId`, a live one wins, else the first in the walk's order; without
  // a directory, anywhere in the walk but only when there is just one.
  [[nodiscard]] const Item* Match(const Item& item, std::optional<std::int64_t> parentId) const;

 private:
  struct Keyed {
    ItemKey key;
    std::int64_t parentId;
    const Item* item;
  };
  static constexpr std::uint32_t kNoKey = ~std::uint32_t{0};
  [[nodiscard]] std::size_t FirstOf(const ItemKey& key) const;

  std::vector<Keyed> byKey_;  // by key and name, then directory, live ones first, walk order
  // Where each key's run in `byKey_` begins, by the key's hash (open
  // addressing, a power of two long; empty when the walk is too large for
  // it): a lookup touches a slot and the run, not a binary search's path
  // through the whole walk.
  std::vector<std::uint32_t> firstOfKey_;
};

// Each of `committed` becomes live when it matches a live item of `liveWalk`
// (and takes that item's size, attributes, times and runs, which are the
// current ones), deleted when it matches a remnant there, and when it
// matches nothing deleted if the walk was whole, unknown if it was not (a
// stop, failed reads). `liveWalk` is the whole listing of a walk of the
// partition's live metadata, remnants included.
ReconcileCounts ReconcileWithLiveWalk(ItemList& committed, const LiveWalkIndex& liveWalk,
                                      bool walkWhole);
ReconcileCounts ReconcileWithLiveWalk(ItemList& committed, const ItemList& liveWalk,
                                      bool walkWhole);

// Every item's state becomes unknown: its partition's live metadata could
// not be walked.
void MarkStateUnknown(ItemList& items);

}  // namespace refsdig::host

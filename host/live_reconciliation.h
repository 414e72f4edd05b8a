// Telling live items from remnants in what the complete search committed for
// one partition, by that partition's own live metadata (what a quick search
// of it listed). The two searches number their items apart, so an item is
// matched by what it is: directory or file, its name and creation time, and
// the directory it sits in, matched first.
#pragma once

#include <cstdint>
#include <vector>

#include "host/item.h"
#include "host/item_list.h"

namespace refsdig::host {

struct ReconcileCounts {
  std::uint64_t live = 0;
  std::uint64_t deleted = 0;
  std::uint64_t unknown = 0;
};

// Each of `committed` becomes live when it matches a live item of `liveWalk`
// (and takes that item's size, attributes, times and runs, which are the
// current ones), deleted when it matches a remnant there, and when it
// matches nothing deleted if the walk was whole, unknown if it was not (a
// stop, failed reads). `liveWalk` is the whole listing of a walk of the
// partition's live metadata, remnants included.
ReconcileCounts ReconcileWithLiveWalk(ItemList& committed, const ItemList& liveWalk,
                                      bool walkWhole);

// Every item's state becomes unknown: its partition's live metadata could
// not be walked.
void MarkStateUnknown(ItemList& items);

}  // namespace refsdig::host

// The policy that tells the live items of a partition the complete search
// found from its deleted ones, where the library cannot: by a walk of the
// partition's live metadata, taken from the walks beside the scan or made
// here, and matched against what the scan committed. Where no walk can be
// had the states are unknown, and the user is told once per partition.
#pragma once

#include "host/base/terminal_progress.h"
#include "host/image/image_source.h"
#include "host/items/item_list.h"
#include "host/items/partition_listing.h"
#include "host/session/forked_walks.h"
#include "host/session/search_outcome.h"

namespace refsdig::host {

// The states of a partition's committed items, from a quick search of the
// partition where it lies, run beside the scan when `forked` holds it: it
// reads only the partition's metadata, not its data, so this costs no second
// pass over the disk. Where that search cannot walk the live metadata, or
// was stopped before the scan ended, the states are unknown, and the user is
// told once per partition. Without `forked` the walk is made here.
void TellLiveFromDeleted(ImageSource& image, PartitionListing& partition, ItemList& items,
                         SearchOutcome& outcome, TerminalProgress& progress, ForkedWalks* forked);

}  // namespace refsdig::host

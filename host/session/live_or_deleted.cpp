/*
 * Settles which of a partition's items are live and which are deleted by comparing them with a
 * walk of its live metadata. The walk comes from those run beside the scan when one matches the
 * partition's placement, else it may be made here. Without a usable walk the items are marked
 * unknown and a warning says why; with one they are reconciled, and kept versions are then matched
 * to the outcome.
 */
#include "host/session/live_or_deleted.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "host/base/stop_request.h"
#include "host/image/boot_sector_probe.h"
#include "host/session/live_reconciliation.h"
#include "host/session/quick_listing.h"

namespace refsdig::host {

void TellLiveFromDeleted(ImageSource& image, PartitionListing& partition, ItemList& items,
                         SearchOutcome& outcome, TerminalProgress& progress, ForkedWalks* forked) {
  // Ends the attempts that yield no walk. An empty list gets no warning, as there is nothing to
  // doubt.
  const auto unknown = [&](const std::string& why) {
    MarkStateUnknown(items);
    if (!items.empty())
      outcome.warnings.push_back(
          fmt::format("partition {}: {}, so whether its {} items are live or deleted is "
                      "unknown (state \"unknown\")",
                      partition.number, why, items.size()));
  };
  if (outcome.interrupted || StopRequested()) {
    unknown("the search was stopped before its live metadata was read");
    return;
  }
  if (partition.geometry.clusterBytes == 0) {
    unknown("it cannot be placed in the image");
    return;
  }
  // The same offset and sector size serve to find the walk made beside the scan and to run one
  // here, so both read the volume alike.
  const Placement placement{
      partition.geometry.imageOffset,
      ChooseSectorSize(image, partition.geometry.imageOffset, partition.bytesPerSector)};
  std::unique_ptr<IndexedWalk> beside;
  if (forked) {
    // Asked before Take, so that the notice is on screen while Take waits; Finish is called only
    // if it was shown.
    const bool waits = forked->TakeWaits();
    if (waits) progress.ShowWaiting("live walks: waiting for the walks beside the scan to end");
    beside = forked->Take(placement.byteOffset, placement.sectorSize);
    if (waits) progress.Finish();
  }
  // A child stopped by Ctrl-C, or by the stop it counted itself towards,
  // leaves the process as stopped as a walk of its own would.
  if (beside && beside->walk.interrupted) RequestStop();
  // A stop may have come during the wait. A walk already in hand is still used, even one cut
  // short.
  if (!beside && StopRequested()) {
    unknown("the search was stopped before its live metadata was read");
    return;
  }
  // Without `forked` the walk is always made here; with it, only if WalkInProcess allows.
  if (!beside && forked && !forked->WalkInProcess()) {
    unknown("its live metadata was not walked beside the scan");
    return;
  }
  SearchOutcome own;
  LiveWalk ownFacts;
  if (!beside) {
    // The caller's name for the walks is put back once this one is done.
    const WalkName before = progress.WalkNames();
    progress.NameWalks({"live walk", partition.number, placement.byteOffset});
    own = RunQuickListing(image, placement, progress, WindowForBackupBootSector(image, partition));
    progress.NameWalks(before);
    ownFacts = WalkFactsOf(own);
  }
  const LiveWalk& walk = beside ? beside->walk : ownFacts;
  if (!walk.walked) {
    unknown("its live metadata cannot be walked (" + walk.failureReason + ")");
    return;
  }
  // A label found earlier wins over the walk's.
  if (!partition.label) partition.label = walk.label;
  // One failed read or a stop is enough to make the walk partial: an item missing from it may then
  // be live in the part that was not read.
  const bool whole = !walk.interrupted && walk.failedReads == 0;
  const ReconcileCounts counts =
      beside ? ReconcileWithLiveWalk(items, beside->index, whole)
             : ReconcileWithLiveWalk(items, own.partitions.front().tree.Items(), whole);
  // The live copy of an item is the one the walk holds, not necessarily
  // the one the complete search chose without it.
  if (partition.versionsKept) ChooseLiveVersions(partition.versions, items);
  // Carried to the caller, so a later call with this outcome marks its items unknown at the first
  // check instead of walking.
  if (walk.interrupted) outcome.interrupted = true;
  if (counts.unknown != 0)
    outcome.warnings.push_back(
        fmt::format("partition {}: {}, so whether {} of its items are live or deleted is unknown "
                    "(state \"unknown\")",
                    partition.number,
                    walk.interrupted ? "its live metadata was not read to the end (stopped)"
                                     : "some of its live metadata could not be read",
                    counts.unknown));
}

}  // namespace refsdig::host

// The complete search of an image, listed: every partition it finds over
// the whole image (begun again, once, in the sectors the first ReFS boot
// sector names), each told live from deleted; or one partition or volume
// searched again where it lies, so that the library itself tells them.
#pragma once

#include <cstdint>
#include <optional>

#include "host/base/terminal_progress.h"
#include "host/image/image_source.h"
#include "host/session/scan_journal.h"
#include "host/session/search_outcome.h"

namespace refsdig::host {

// The complete search over the whole image: the ranked partitions, each with
// the committed best copies of its items when `withTrees`, told live or
// deleted by a quick search of the partition where it lies (unknown where
// that cannot walk it), numbered as the user sees them (PartitionNumbers:
// by the entries of the image's partition table, where it has one). With
// `partition`, only the one of that number, searched again over a window
// that starts at it and
// is marked as a ReFS volume, so that the library itself tells its live
// items from deleted ones.
// With `withVersions` every listed partition also holds every version of
// its items (PartitionListing::versions).
// With `journal` (only without `partition`) the scan of the whole image
// goes on from the ranges it holds and records the others.
SearchOutcome RunCompleteListing(ImageSource& image, std::uint32_t sectorSize, bool withTrees,
                                 std::optional<int> partition, TerminalProgress& progress,
                                 bool withVersions = false, ScanJournal* journal = nullptr);

// The complete search over the one volume at the placement: a window that
// starts at the volume and ends where its boot sector says (or with the
// image), marked as a ReFS volume so that the library tells its live items
// from deleted ones through the volume's own metadata; one partition,
// numbered `number` (as the user sees it), with every version of its items
// when `withVersions`. Old copies of a volume's metadata lie where only this
// search looks.
SearchOutcome RunVolumeSearch(ImageSource& image, const Placement& placement, bool withVersions,
                              TerminalProgress& progress, int number = 1);

}  // namespace refsdig::host

// Driving the library's two searches over an image and turning what they
// hand over into partition listings. The host owns every node and complete-
// search record it takes and destroys them once the search is done with
// them; nothing of the library outlives these calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/base/terminal_progress.h"
#include "host/image/image_source.h"
#include "host/items/partition_listing.h"
#include "host/session/damage_tally.h"

namespace refsdig::host {

struct SearchOutcome {
  std::vector<PartitionListing> partitions;
  bool interrupted = false;           // Ctrl-C: what was found so far is here
  std::string error;                  // set when the search failed outright
  std::string failureReason;          // with `error` from a quick search: why, without advice
  std::vector<std::string> notes;     // worth telling the user, not failures
  DamageTally damage;                 // what the searches refused of the image
  std::vector<std::string> warnings;  // results the user must not take at face value
  std::uint64_t failedReads = 0;      // reads of the image that failed
  std::string sectorSizeNote;         // complete search: the sector size it read with, and why
  bool incomplete = false;  // the image is cut or reads failed: the listing may lack items
  // The library's nodes that the items were copied from, which nothing reads
  // any more: they go with the outcome, or with the process when a command
  // leaves its outcome to the exit.
  std::shared_ptr<const void> copiedFrom;
};

struct Placement {
  std::uint64_t byteOffset = 0;  // where the volume (or disk) begins in the image
  std::uint32_t sectorSize = 0;  // 0: the boot sector's, else the container's, else 512
};

// The sector size to read a volume or disk at `byteOffset` with: a ReFS boot
// sector there names its own; else `preferred`, the container's or 512.
std::uint32_t ChooseSectorSize(ImageSource& image, std::uint64_t byteOffset,
                               std::uint32_t preferred);

// The quick search of the volume at the placement: one partition, numbered 1.
SearchOutcome RunQuickListing(ImageSource& image, const Placement& placement,
                              TerminalProgress& progress);

// The complete search over the whole image: the ranked partitions, each with
// the committed best copies of its items when `withTrees`, told live or
// deleted by a quick search of the partition where it lies (unknown where
// that cannot walk it). With `partition`, only that one (numbered in the
// whole image's ranking), searched again over a window that starts at it and
// is marked as a ReFS volume, so that the library itself tells its live
// items from deleted ones.
// With `withVersions` every listed partition also holds every version of
// its items (PartitionListing::versions).
SearchOutcome RunCompleteListing(ImageSource& image, std::uint32_t sectorSize, bool withTrees,
                                 std::optional<int> partition, TerminalProgress& progress,
                                 bool withVersions = false);

// The complete search over the one volume at the placement: a window that
// starts at the volume and ends where its boot sector says (or with the
// image), marked as a ReFS volume so that the library tells its live items
// from deleted ones through the volume's own metadata; one partition,
// numbered 1, with every version of its items when `withVersions`. Old
// copies of a volume's metadata lie where only this search looks.
SearchOutcome RunVolumeSearch(ImageSource& image, const Placement& placement, bool withVersions,
                              TerminalProgress& progress);

}  // namespace refsdig::host

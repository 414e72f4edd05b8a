// One pass of the complete search over a device: fed range after range,
// stopped by a stop request or by a boot sector that names other sectors
// than the device shows, and what it ranked and committed taken over.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "host/base/terminal_progress.h"
#include "host/items/found_versions.h"
#include "host/session/damage_tally.h"
#include "host/session/image_device.h"
#include "host/session/library_session.h"
#include "host/session/node_store.h"
#include "host/session/scan_journal.h"

namespace refsdig::host {

// Each fed range is this many bytes, in whole sectors.
constexpr std::uint64_t kFeedBytes = 4 << 20;
constexpr std::uint32_t SectorsPerFeed(std::uint32_t sectorSize) {
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kFeedBytes / sectorSize));
}

// One complete search over `device`: its ranked records (now the host's),
// and, when `assemble`, the committed nodes in `store`.
struct CompleteRun {
  std::vector<OwnedRecord> records;
  bool interrupted = false;
  std::uint64_t refusedFeeds = 0;
  DamageTally damage;
  // Set when the scan stopped because a boot sector names other sectors
  // than the device shows: it is to be run again with these.
  std::optional<std::uint32_t> restartWithSectorSize;
  // With `keepVersions`: every version of every committed item, by record.
  std::map<const CSearchedPartitionInfo*, VersionMap> versions;
  // The first ReFS boot sector the device saw, or the journal recorded.
  std::optional<ImageDevice::SeenBootSector> firstBootSector;
  // Set when the journal failed: it could not be written, or did not
  // replay as it was written. The run stops then, as after a stop.
  bool journalFailed = false;
};

// With `journal`, the pass `beganWith` (the sector size of the scan's first
// pass; the device's for the first) of a scan of the whole image that
// `restartedBy` made begin again (none for the first): each range the
// journal holds is fed from it instead of the image, and each range read
// from the image is appended to it.
struct JournalPass {
  ScanJournal& journal;
  std::uint32_t beganWith = 0;
  std::optional<ImageDevice::SeenBootSector> restartedBy;
};

CompleteRun RunComplete(ImageDevice& device, NodeStore& store, bool assemble,
                        TerminalProgress& progress, bool keepVersions = false,
                        std::optional<JournalPass> journal = std::nullopt);

}  // namespace refsdig::host

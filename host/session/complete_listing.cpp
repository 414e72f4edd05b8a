#include "host/session/complete_listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/base/stop_request.h"
#include "host/image/boot_sector_probe.h"
#include "host/image/volume_choice.h"
#include "host/session/complete_run.h"
#include "host/session/forked_walks.h"
#include "host/session/image_device.h"
#include "host/session/item_pipeline.h"
#include "host/session/label_searches.h"
#include "host/session/library_session.h"
#include "host/session/live_or_deleted.h"
#include "host/session/node_store.h"
#include "host/session/quick_listing.h"
#include "host/session/record_listing.h"

namespace refsdig::host {
namespace {

// The committed nodes' items, in their order. Throws bad_alloc when memory
// runs out, as a list that cannot grow would.
ItemList ReadItems(const std::vector<CFileNode*>& nodes) {
  ItemPipeline pipeline;
  for (CFileNode* node : nodes)
    if (!pipeline.Add(*node)) throw std::bad_alloc();
  std::optional<ItemList> items = pipeline.Finish();
  if (!items) throw std::bad_alloc();
  return std::move(*items);
}

// The partition of a record, and its committed items and their versions,
// whose states are the library's: right where it adopted the partition's
// live metadata.
PartitionListing ListingOf(CReFSSearchedPartitionInfo& record, int number,
                           std::uint64_t windowOffset, std::uint32_t size, NodeStore& nodes,
                           const std::optional<std::string>& label, ItemList& items,
                           CompleteRun& run) {
  PartitionListing listing;
  listing.number = number;
  TakeRecord(record, windowOffset, size, listing);
  if (record.Adopted) listing.label = label;
  for (const CFileSystemNode* root : nodes.Roots())
    if (root->PartitionFirstSector == record.FirstSector && RootLabel(*root))
      listing.label = RootLabel(*root);
  const auto listed = nodes.Listed().find(&record);
  items = listed != nodes.Listed().end() ? ReadItems(listed->second) : ItemList{};
  if (const auto versions = run.versions.find(&record); versions != run.versions.end()) {
    listing.versionsKept = true;
    listing.versions = std::move(versions->second);
  }
  return listing;
}

// The complete search of one partition over a window that starts at it and
// is marked as a ReFS volume, so that the library itself tells its live
// items from deleted ones where it can walk the live metadata; the listing
// is numbered `number`.
void SearchWhereItLies(ImageSource& image, const DeviceWindow& window, int number, bool withTrees,
                       bool withVersions, TerminalProgress& progress, SearchOutcome& outcome) {
  ImageDevice partitionDevice(image, window);
  const PrimedResults primed = PrimeQuickResults(partitionDevice, progress);
  NodeStore partitionStore(NodeStore::Mode::kCompleteListing);
  CompleteRun again =
      RunComplete(partitionDevice, partitionStore, withTrees, progress, withVersions);
  outcome.interrupted = again.interrupted || StopRequested();
  outcome.damage = again.damage;  // the partition's own, searched where it lies
  outcome.damage.AddUnreadable(partitionDevice.UnreadableRanges(),
                               partitionDevice.UnreadableLeftOut());
  if (partitionDevice.FailedReads() != 0) outcome.incomplete = true;
  // The partition is the one that begins where the window does.
  for (auto& owned : again.records) {
    CReFSSearchedPartitionInfo* record = AsReFS(owned.get());
    if (!record || record->FirstSector != 0) continue;
    ItemList items;
    PartitionListing listing = ListingOf(*record, number, window.byteOffset, window.sectorSize,
                                         partitionStore, primed.label, items, again);
    // Where the live metadata could not be walked (a damaged superblock)
    // every copy is flagged deleted, which tells nothing: a walk of its own
    // says what can be said, or that the states are unknown, and why.
    if ((!record->Adopted || !primed.walked) && withTrees)
      TellLiveFromDeleted(image, listing, items, outcome, progress, nullptr);
    PlantTree(listing, std::move(items));
    outcome.partitions.push_back(std::move(listing));
    break;
  }
}

// The whole image as one device, in sectors of `sectorSize`; marked as a
// ReFS volume when one begins at its first byte.
DeviceWindow WholeImageWindow(std::uint32_t sectorSize, bool refsAtStart) {
  DeviceWindow window;
  window.sectorSize = sectorSize;
  window.sectorsPerFeed = SectorsPerFeed(sectorSize);
  window.fileSystemType = refsAtStart ? kFileSystemTypeReFS : kFileSystemTypeUnknown;
  return window;
}

}  // namespace

SearchOutcome RunCompleteListing(ImageSource& image, std::uint32_t sectorSize, bool withTrees,
                                 std::optional<int> partition, TerminalProgress& progress,
                                 bool withVersions, ScanJournal* journal) {
  SearchOutcome outcome;
  const BootSectorCheck first = ProbeBootSector(image, 0);
  const std::uint32_t askedSectorSize = sectorSize;
  sectorSize = ChooseSectorSize(first, image, sectorSize);
  DeviceWindow whole = WholeImageWindow(sectorSize, first.info.has_value());
  if (journal && partition) journal = nullptr;
  if (journal)
    if (std::string mismatch = journal->Mismatch(sectorSize, whole.sectorsPerFeed);
        !mismatch.empty()) {
      outcome.error = fmt::format("the journal {} {}", journal->Path(), mismatch);
      return outcome;
    }
  std::optional<ImageDevice> device(std::in_place, image, whole);
  device->WatchForBootSectors();
  // Before the scan, while the process has one thread: the walks that tell
  // live items from deleted ones run beside it.
  // A scan begun again in other sectors reads the same volumes, which the
  // child was told of already.
  std::optional<ForkedWalks> forked;
  if (withTrees && !partition) {
    forked.emplace(image, whole.fileSystemType == kFileSystemTypeReFS, progress.Form());
    device->TellBootSectors(
        [&forked](const ImageDevice::SeenBootSector& seen) { forked->Walk(seen); });
  }
  PrimedResults wholePrimed;
  if (whole.fileSystemType == kFileSystemTypeReFS)
    wholePrimed = PrimeQuickResults(*device, progress);

  const bool rerun = partition.has_value();
  auto kept = std::make_shared<NodeStore>(NodeStore::Mode::kCompleteListing);
  NodeStore& store = *kept;
  const std::uint32_t beganWith = sectorSize;
  CompleteRun run;
  std::optional<ImageDevice::SeenBootSector> seen;
  if (journal && journal->RestartedBy()) {
    // The journaled ranges are the second pass's: the first is not run
    // again, and what it met is the journal's.
    seen = journal->RestartedBy();
    run.restartWithSectorSize = journal->SectorSize();
  } else {
    run = RunComplete(
        *device, store, withTrees && !rerun, progress, withVersions && !rerun,
        journal ? std::optional<JournalPass>({*journal, beganWith, std::nullopt}) : std::nullopt);
    seen = run.firstBootSector;
  }
  if (run.restartWithSectorSize && !run.journalFailed) {
    // Once: the new size comes from a boot sector read at its own sector
    // boundary, so the scan with it finds that boot sector again alike.
    sectorSize = *run.restartWithSectorSize;
    run = CompleteRun{};
    store.DestroyAll();
    whole = WholeImageWindow(sectorSize, first.info.has_value());
    device.emplace(image, whole);
    run = RunComplete(
        *device, store, withTrees && !rerun, progress, withVersions && !rerun,
        journal ? std::optional<JournalPass>({*journal, beganWith, seen}) : std::nullopt);
  }
  if (forked) forked->EndRequests();
  outcome.sectorSizeNote =
      seen ? fmt::format("sectors of {} bytes, as the ReFS boot sector at byte {} states",
                         sectorSize, seen->imageByte)
           : fmt::format("sectors of {} bytes: no ReFS boot sector states a size (-b sets one)",
                         sectorSize);
  outcome.interrupted = run.interrupted || StopRequested();
  outcome.damage = run.damage;
  outcome.damage.AddUnreadable(device->UnreadableRanges(), device->UnreadableLeftOut());
  if (device->FailedReads() != 0) outcome.incomplete = true;
  if (run.refusedFeeds != 0)
    outcome.notes.push_back(
        fmt::format("{} ranges of the image could not be read", run.refusedFeeds));

  // Numbered as the user sees them everywhere: by the entries of the
  // image's partition table where it has one.
  std::vector<CReFSSearchedPartitionInfo*> ranked;
  std::vector<std::uint64_t> startBytes;
  for (auto& owned : run.records)
    if (CReFSSearchedPartitionInfo* record = AsReFS(owned.get())) {
      ranked.push_back(record);
      startBytes.push_back(ImageByteOf(0, record->FirstSector, sectorSize)
                               .value_or(std::numeric_limits<std::uint64_t>::max()));
    }
  const std::vector<int> numbers =
      PartitionNumbers(ReadImageTable(VolumeRequest{{}, askedSectorSize, {}}, image), startBytes);

  if (!rerun) {
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      CReFSSearchedPartitionInfo* record = ranked[i];
      ItemList items;
      PartitionListing listing =
          ListingOf(*record, numbers[i], 0, sectorSize, store, wholePrimed.label, items, run);
      if ((!record->Adopted || !wholePrimed.walked) && withTrees)
        TellLiveFromDeleted(image, listing, items, outcome, progress, &*forked);
      // Without trees only the label is wanted; the quick search that reads
      // it walks the partition's metadata, nothing more.
      if (!record->Adopted && !withTrees && !listing.label && listing.geometry.clusterBytes != 0 &&
          !outcome.interrupted && !StopRequested()) {
        const std::optional<std::uint64_t> toBackup = WindowForBackupBootSector(image, listing);
        DeviceWindow window;
        window.byteOffset = listing.geometry.imageOffset;
        window.byteLength = toBackup;
        window.sectorSize = listing.bytesPerSector;
        window.fileSystemType = kFileSystemTypeReFS;
        // Not without a boot sector at its start, or its copy at its end.
        if (toBackup || ProbeBootSector(image, listing.geometry.imageOffset).info) {
          ImageDevice partitionDevice(image, window);
          listing.label = ReadLabel(partitionDevice, progress);
        }
      }
      PlantTree(listing, std::move(items));
      outcome.partitions.push_back(std::move(listing));
    }
    outcome.copiedFrom = std::move(kept);
    return outcome;
  }

  // Only the asked-for partition, searched again where it lies.
  const auto asked = std::find(numbers.begin(), numbers.end(), *partition);
  if (asked == numbers.end()) {
    outcome.error = NoSuchPartition(*partition, numbers);
    return outcome;
  }
  const CReFSSearchedPartitionInfo& chosen =
      *ranked[static_cast<std::size_t>(asked - numbers.begin())];
  DeviceWindow window = whole;
  const std::optional<std::uint64_t> start = ImageByteOf(0, chosen.FirstSector, sectorSize);
  if (!start || *start >= image.Size()) {
    outcome.error = fmt::format("partition {} begins past the end of the image", *partition);
    return outcome;
  }
  window.byteOffset = *start;
  if (chosen.SizeInSectors != 0 && chosen.SizeInSectors <= (image.Size() - *start) / sectorSize)
    window.byteLength = chosen.SizeInSectors * sectorSize;
  window.fileSystemType = kFileSystemTypeReFS;
  store.DestroyAll();
  if (outcome.interrupted) {
    outcome.error = "stopped before the partition could be searched again";
    return outcome;
  }
  SearchWhereItLies(image, window, *partition, withTrees, withVersions, progress, outcome);
  if (outcome.partitions.empty() && outcome.error.empty())
    outcome.error = fmt::format("partition {} was not found again where it begins", *partition);
  return outcome;
}

SearchOutcome RunVolumeSearch(ImageSource& image, const Placement& placement, bool withVersions,
                              TerminalProgress& progress, int number) {
  SearchOutcome outcome;
  const BootSectorCheck boot = ProbeBootSector(image, placement.byteOffset);
  DeviceWindow window;
  window.byteOffset = placement.byteOffset;
  window.sectorSize = ChooseSectorSize(boot, image, placement.sectorSize);
  window.sectorsPerFeed = SectorsPerFeed(window.sectorSize);
  window.fileSystemType = kFileSystemTypeReFS;
  // The volume as its boot sector states it, when the image holds it all.
  if (const std::optional<std::uint64_t> end = VolumeEnd(boot, placement.byteOffset);
      end && *end > placement.byteOffset && *end <= image.Size())
    window.byteLength = *end - placement.byteOffset;
  SearchWhereItLies(image, window, number, true, withVersions, progress, outcome);
  if (outcome.partitions.empty() && outcome.error.empty())
    outcome.error = fmt::format("the complete search found no ReFS volume beginning at byte {}",
                                placement.byteOffset);
  return outcome;
}

}  // namespace refsdig::host

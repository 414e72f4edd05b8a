/*
 * Runs the library's quick and complete ReFS searches over an image and turns their records and
 * nodes into partition listings. Each search reads the image through a device window and hands its
 * nodes to a NodeStore; TakeRecord and the label and tree steps then join the two. Records count
 * sectors from the start of their window, so the window's byte offset has to be added before a
 * sector means a place in the image. Listing one chosen partition with the complete search takes
 * two passes: the first finds where it begins, the second searches a window that begins there.
 */
#include "host/searches.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <memory>

#include "host/boot_sector.h"
#include "host/image_device.h"
#include "host/node_store.h"
#include "host/stop_request.h"
#include "refsdig/refsdig.h"

namespace refsdig::host {
namespace {

// Each fed range is this many bytes, in whole sectors.
constexpr std::uint64_t kFeedBytes = 4 << 20;

// Status codes of the quick search the user can act on.
constexpr std::uint64_t kNoBootSector = 0x4B0015;
constexpr std::uint64_t kSuperblockHeaderBad = 0x7E0006;
constexpr std::uint64_t kSuperblockBodyBad = 0x830006;
constexpr std::uint64_t kCheckpointsBad = 0x880006;
// Keeps the low 16 bits, so a category matches whatever the higher bits hold: 0x12000E gives 0x0E
// and is reported as a read failure.
constexpr std::uint64_t kStatusCategoryMask = 0xFFFF;
constexpr std::uint64_t kCategoryNoMemory = 4;
constexpr std::uint64_t kCategoryDeviceRead = 0x0E;

// Frees a search through the pointer its factory returned. The `made` pointer filled in beside it
// is only used for calls and must not be deleted as well.
struct DeleteController {
  void operator()(IFileSystemSearchController* controller) const { delete controller; }
};
struct DeleteRecord {
  void operator()(CSearchedPartitionInfo* record) const { delete record; }
};

// Checked downcast: null and records of another kind give null, so callers can skip them with one
// test. The result is borrowed and lives no longer than the record.
CReFSSearchedPartitionInfo* AsReFS(CSearchedPartitionInfo* record) {
  // The run-time type names are the library's own; its kind code is not.
  if (!record || record->GetFileSystemKind() != kReFSKind) return nullptr;
  return static_cast<CReFSSearchedPartitionInfo*>(record);
}

// The whole status is compared first, because those codes have advice of their own; only a status
// that matches none of them is sorted by its category.
std::string QuickSearchFailure(std::uint64_t status, std::uint64_t byteOffset) {
  switch (status) {
    case kNoBootSector:
      return fmt::format("no ReFS volume at byte {}: its first sector is no ReFS boot sector", byteOffset);
    case kSuperblockHeaderBad:
    case kSuperblockBodyBad:
      return "the volume's superblock is damaged; the complete search (--complete) may still find its files";
    case kCheckpointsBad:
      return "the volume's checkpoints cannot be used; the complete search (--complete) may still find its "
             "files";
    default:
      break;
  }
  switch (status & kStatusCategoryMask) {
    case kCategoryNoMemory:
      return fmt::format("out of memory (status {:#x})", status);
    case kCategoryDeviceRead:
      return fmt::format("the image could not be read (status {:#x})", status);
    default:
      return fmt::format("the quick search failed with status {:#x}", status);
  }
}

// Where a record's sector lies in the image, in bytes; none when that does
// not fit 64 bits (a record guessed from a block number can begin "before"
// sector 0 and wrap round).
std::optional<std::uint64_t> ImageByteOf(std::uint64_t windowOffset, std::uint64_t sector,
                                         std::uint32_t sectorSize) {
  // Both tests run before the arithmetic they guard, so nothing wraps. With 512-byte sectors the
  // highest sector that passes the first is 2^55 - 1; sector 2^55 would need byte 2^64 and gives
  // none. `sectorSize` must not be 0.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (sector > kMax / sectorSize || sector * sectorSize > kMax - windowOffset) return std::nullopt;
  return windowOffset + sector * sectorSize;
}

// Fills the partition's fields that come from a record.
void TakeRecord(const CReFSSearchedPartitionInfo& record, std::uint64_t windowOffset,
                std::uint32_t sectorSize, PartitionListing& partition) {
  partition.sectorsPerBlock = record.SectorsPerCluster;
  partition.bytesPerSector = sectorSize;
  partition.sizeSectors = record.SizeInSectors;
  partition.blockCount = record.BlockCount;
  partition.score = record.Score;
  partition.sourceFlags = record.SourceFlags;
  partition.adopted = record.Adopted != 0;
  partition.files = record.FoundFiles;
  partition.directories = record.FoundDirectories;
  const std::optional<std::uint64_t> start = ImageByteOf(windowOffset, record.FirstSector, sectorSize);
  // Offset 0 alone does not mean "at the start of the image": a partition that could not be placed
  // has it too, and only `clusterBytes` being 0 tells them apart.
  partition.geometry.imageOffset = start.value_or(0);
  // A partition that cannot be placed places none of its files either.
  partition.geometry.clusterBytes = start ? std::uint64_t{record.SectorsPerCluster} * sectorSize : 0;
  // Counted from the start of the image, not of the window: sector 0 in a window at byte 1048576
  // becomes sector 2048 of 512 bytes. A partition that cannot be placed keeps the record's own
  // number.
  partition.firstSector = start ? *start / sectorSize : record.FirstSector;
}

// Keeps the nodes' order but drops those ReadItem refuses, so the result can be shorter than
// `nodes`.
std::vector<Item> ReadItems(const std::vector<CFileNode*>& nodes) {
  std::vector<Item> items;
  items.reserve(nodes.size());
  for (CFileNode* node : nodes) {
    Item item;
    if (ReadItem(*node, item)) items.push_back(std::move(item));
  }
  return items;
}

std::optional<std::string> FirstLabel(const std::vector<CFileSystemNode*>& roots) {
  for (const CFileSystemNode* root : roots)
    if (std::optional<std::string> label = RootLabel(*root)) return label;
  return std::nullopt;
}

// A sector that cannot be read in full counts as no boot sector.
bool HoldsReFSBootSector(ImageSource& image, std::uint64_t byteOffset) {
  std::array<std::uint8_t, kBootSectorSize> sector{};
  return ReadExactly(image, byteOffset, sector) && CheckBootSector(sector).info.has_value();
}

// A quick search whose nodes are refused: run where the complete search
// would run its own, it leaves the process-wide results that the complete
// search adopts, made for this very device whatever an earlier search of the
// process left, and it shows its progress. It also yields the label.
std::optional<std::string> PrimeQuickResults(ISectorDevice& device, TerminalProgress& progress) {
  // Declared before the search, so destroyed after it: the search is given a pointer to this
  // receiver.
  NodeStore roots(NodeStore::Mode::kRootOnly);
  IQuickFileSystemSearchController* made = nullptr;
  std::unique_ptr<IFileSystemSearchController, DeleteController> quick(KyCreateReFSQuickSearcher(&made));
  if (!quick) return std::nullopt;
  made->SetNodeReceiver(&roots);
  made->Search(&device, &progress);
  progress.Finish();
  // Taken as a string of its own before the search is destroyed. None when no root node came or
  // none has a label.
  std::optional<std::string> label = FirstLabel(roots.Roots());
  quick.reset();
  return label;
}

// One complete search over `device`: its ranked records (now the host's),
// and, when `assemble`, the committed nodes in `store`.
struct CompleteRun {
  // In the order the search ranked them, which the partition numbers rest on. After an
  // interruption they are what the ranges fed so far gave.
  std::vector<std::unique_ptr<CSearchedPartitionInfo, DeleteRecord>> records;
  bool interrupted = false;
  std::uint64_t refusedFeeds = 0;
};

// Feeds the whole device to a new search in ascending ranges, then collects what it found. `store`
// receives the nodes and must outlive the call's use of the search.
CompleteRun RunComplete(ImageDevice& device, NodeStore& store, bool assemble, TerminalProgress& progress) {
  CompleteRun run;
  ICompleteFileSystemSearchController* made = nullptr;
  std::unique_ptr<IFileSystemSearchController, DeleteController> owner(KyCreateReFSSearcher(&made));
  if (!owner) return run;
  ICompleteFileSystemSearchController& search = *made;
  // Must not be 0, or the loop below would never advance; WholeImageWindow sees to at least 1.
  const std::uint32_t feed = device.Window().sectorsPerFeed;
  search.SetNodeReceiver(&store);
  search.SetDevice(&device);
  search.SetSectorsPerFeed(static_cast<std::int32_t>(feed));
  search.SetProgress(&progress);
  search.Start();
  const std::uint64_t sectors = device.SectorCount();
  const std::uint64_t sectorSize = device.GetSectorSize();
  for (std::uint64_t first = 0; first < sectors; first += feed) {
    // Looked at between ranges only. Leaving the loop still goes on to collect and, if asked,
    // assemble what was found up to here.
    if (StopRequested()) {
      run.interrupted = true;
      break;
    }
    // A refused range is counted and passed over, so one bad stretch does not end the scan.
    if (!search.Feed(first, feed)) ++run.refusedFeeds;
    // The last range may reach past the end, so the figure is capped: with 10000 sectors and
    // ranges of 8192, the second ends at sector 16384.
    const std::uint64_t done = std::min(device.VisibleBytes(), (first + feed) * sectorSize);
    progress.ShowScan(done, device.VisibleBytes());
    CountStepTowardsStop();
  }
  progress.Finish();
  std::vector<CSearchedPartitionInfo*> found;
  search.GetFoundPartitions(found);
  // Has to come before the Reset, while the search still has its findings.
  if (assemble) search.AssembleTrees(found);
  // The search still reads the nodes the host took until its Reset.
  search.Reset();
  owner.reset();
  for (CSearchedPartitionInfo* record : found) run.records.emplace_back(record);
  return run;
}

DeviceWindow WholeImageWindow(ImageSource& image, std::uint32_t sectorSize) {
  DeviceWindow window;
  window.sectorSize = sectorSize;
  // 4 MiB is 8192 sectors of 512 bytes or 1024 of 4096. The lower bound of 1 covers sectors larger
  // than a whole range.
  window.sectorsPerFeed = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kFeedBytes / sectorSize));
  window.fileSystemType = HoldsReFSBootSector(image, 0) ? kFileSystemTypeReFS : kFileSystemTypeUnknown;
  return window;
}

}  // namespace

// A usable ReFS boot sector at `byteOffset` wins even over the size the caller prefers. Without
// one the order is `preferred` (0 means no preference), the image's native size, then the default.
std::uint32_t ChooseSectorSize(ImageSource& image, std::uint64_t byteOffset, std::uint32_t preferred) {
  std::array<std::uint8_t, kBootSectorSize> sector{};
  if (ReadExactly(image, byteOffset, sector)) {
    const BootSectorCheck check = CheckBootSector(sector);
    if (check.info && check.info->SectorsPerBlock() != 0) return check.info->bytesPerSector;
  }
  if (preferred != 0) return preferred;
  return image.NativeSectorSize().value_or(kDefaultSectorSize);
}

// Lists the one volume at `placement`. On failure `error` is set and `partitions` stays empty.
SearchOutcome RunQuickListing(ImageSource& image, const Placement& placement, TerminalProgress& progress) {
  SearchOutcome outcome;
  const std::uint32_t sectorSize = ChooseSectorSize(image, placement.byteOffset, placement.sectorSize);
  DeviceWindow window;
  window.byteOffset = placement.byteOffset;
  window.sectorSize = sectorSize;
  window.fileSystemType = kFileSystemTypeReFS;
  ImageDevice device(image, window);

  NodeStore store(NodeStore::Mode::kQuickListing);
  IQuickFileSystemSearchController* made = nullptr;
  std::unique_ptr<IFileSystemSearchController, DeleteController> quick(KyCreateReFSQuickSearcher(&made));
  if (!quick) {
    outcome.error = "out of memory";
    return outcome;
  }
  made->SetNodeReceiver(&store);
  const std::uint64_t status = made->Search(&device, &progress);
  progress.Finish();
  // Noted before the status is examined, so a search that was stopped and also failed reports
  // both.
  outcome.interrupted = StopRequested();
  if (status != 0) {
    outcome.error = QuickSearchFailure(status, placement.byteOffset);
    return outcome;
  }
  std::vector<CSearchedPartitionInfo*> found;
  made->GetFoundPartitions(found);
  const CReFSSearchedPartitionInfo* record = found.empty() ? nullptr : AsReFS(found.front());
  if (!record) {
    outcome.error = "the quick search made no partition record";
    return outcome;
  }

  PartitionListing partition;
  TakeRecord(*record, placement.byteOffset, sectorSize, partition);
  // The root node places the runs when there is one.
  if (!store.Roots().empty()) {
    const CFileSystemNode& root = *store.Roots().front();
    const std::optional<std::uint64_t> start = ImageByteOf(placement.byteOffset, root.PartitionFirstSector, sectorSize);
    // Replaces the geometry TakeRecord set. A root that cannot be placed clears `clusterBytes`
    // even where the record could be placed.
    partition.geometry.imageOffset = start.value_or(0);
    partition.geometry.clusterBytes = start ? std::uint64_t{root.SectorsPerCluster} * sectorSize : 0;
  } else {
    outcome.notes.push_back("no volume label entry was found, so the volume has no root node");
  }
  partition.label = FirstLabel(store.Roots());
  // The search's own bookkeeping goes before the nodes are copied, and each
  // node as soon as it is: a million nodes and their copies are never held
  // at once. The record is not read again.
  quick.reset();
  partition.tree = FileTree(store.ConsumeListed());
  // The record counts only what the complete search finds; tell what this
  // search handed over instead.
  partition.files = partition.directories = 0;
  for (const Item& item : partition.tree.Items()) ++(item.IsDirectory() ? partition.directories : partition.files);
  // Failed reads do not discard the listing; they add a note to it.
  if (device.FailedReads() != 0)
    outcome.notes.push_back(fmt::format("{} reads of the image failed", device.FailedReads()));
  outcome.partitions.push_back(std::move(partition));
  return outcome;
}

// Without `partition`, lists every ReFS record of one pass over the image. With it, that pass only
// locates the partition, and the listing comes from a second pass over the partition itself.
SearchOutcome RunCompleteListing(ImageSource& image, std::uint32_t sectorSize, bool withTrees,
                                 std::optional<int> partition, TerminalProgress& progress) {
  SearchOutcome outcome;
  // Settled once and used for both passes, since the sector numbers of the first are turned into
  // bytes with it.
  sectorSize = ChooseSectorSize(image, 0, sectorSize);
  const DeviceWindow whole = WholeImageWindow(image, sectorSize);
  ImageDevice device(image, whole);
  std::optional<std::string> wholeLabel;
  if (whole.fileSystemType == kFileSystemTypeReFS) wholeLabel = PrimeQuickResults(device, progress);

  const bool rerun = partition.has_value();
  NodeStore store(NodeStore::Mode::kCompleteListing);
  // When a second pass follows, trees assembled here would be thrown away, so only the records are
  // made.
  CompleteRun run = RunComplete(device, store, withTrees && !rerun, progress);
  outcome.interrupted = run.interrupted || StopRequested();
  if (run.refusedFeeds != 0)
    outcome.notes.push_back(fmt::format("{} ranges of the image could not be read", run.refusedFeeds));

  const auto listingOf = [&](CReFSSearchedPartitionInfo& record, int number, std::uint64_t windowOffset,
                             std::uint32_t size, NodeStore& nodes, const std::optional<std::string>& label) {
    PartitionListing listing;
    listing.number = number;
    TakeRecord(record, windowOffset, size, listing);
    // The quick search's label goes to an adopted record only. A labelled root node that begins at
    // the record's own first sector takes precedence, for adopted records and others alike.
    if (record.Adopted) listing.label = label;
    for (const CFileSystemNode* root : nodes.Roots())
      if (root->PartitionFirstSector == record.FirstSector && RootLabel(*root)) listing.label = RootLabel(*root);
    // Looked up by the record's address, so the record must be the very object the search handed
    // out. One with no nodes in the store keeps an empty tree.
    const auto listed = nodes.Listed().find(&record);
    if (listed != nodes.Listed().end()) listing.tree = FileTree(ReadItems(listed->second));
    return listing;
  };

  if (!rerun) {
    int number = 0;
    // Records of another kind use up no number: ReFS, other, ReFS are listed as 1 and 2. `ranked`
    // below skips the same ones, so a number shown here picks the same partition there.
    for (auto& owned : run.records) {
      CReFSSearchedPartitionInfo* record = AsReFS(owned.get());
      if (!record) continue;
      outcome.partitions.push_back(listingOf(*record, ++number, 0, sectorSize, store, wholeLabel));
    }
    return outcome;
  }

  // Only the asked-for partition, searched again where it lies.
  std::vector<CReFSSearchedPartitionInfo*> ranked;
  for (auto& owned : run.records)
    if (CReFSSearchedPartitionInfo* record = AsReFS(owned.get())) ranked.push_back(record);
  // The test against 1 comes first, so a negative number is never cast to an unsigned one.
  if (*partition < 1 || static_cast<std::size_t>(*partition) > ranked.size()) {
    outcome.error = fmt::format("there is no partition {}: the search found {}", *partition, ranked.size());
    return outcome;
  }
  const CReFSSearchedPartitionInfo& chosen = *ranked[static_cast<std::size_t>(*partition) - 1];
  DeviceWindow window = whole;
  const std::optional<std::uint64_t> start = ImageByteOf(0, chosen.FirstSector, sectorSize);
  // Also keeps the subtraction below from going under 0.
  if (!start || *start >= image.Size()) {
    outcome.error = fmt::format("partition {} begins past the end of the image", *partition);
    return outcome;
  }
  window.byteOffset = *start;
  // The window is bounded only when the stated size is known and fits. With 100 MiB left after the
  // start and 512-byte sectors, 204800 sectors are taken and 204801 are not. Dividing the room,
  // not multiplying the size, avoids an overflow.
  if (chosen.SizeInSectors != 0 && chosen.SizeInSectors <= (image.Size() - *start) / sectorSize)
    window.byteLength = chosen.SizeInSectors * sectorSize;
  window.fileSystemType = kFileSystemTypeReFS;
  // Frees the first pass's nodes before the second brings its own. `chosen` stays valid, as `run`
  // owns the records.
  store.DestroyAll();
  if (outcome.interrupted) {
    outcome.error = "stopped before the partition could be searched again";
    return outcome;
  }
  ImageDevice partitionDevice(image, window);
  // Primed again because the complete search adopts results made for its own device, and this is a
  // new one.
  const std::optional<std::string> label = PrimeQuickResults(partitionDevice, progress);
  NodeStore partitionStore(NodeStore::Mode::kCompleteListing);
  CompleteRun again = RunComplete(partitionDevice, partitionStore, withTrees, progress);
  outcome.interrupted = again.interrupted || StopRequested();
  // The partition is the one that begins where the window does.
  for (auto& owned : again.records) {
    CReFSSearchedPartitionInfo* record = AsReFS(owned.get());
    if (!record || record->FirstSector != 0) continue;
    // The window's offset puts the record's sector 0 back at its place in the image, and the
    // number stays the one asked for, whatever rank the record has in this pass.
    outcome.partitions.push_back(
        listingOf(*record, *partition, window.byteOffset, sectorSize, partitionStore, label));
    break;
  }
  // Also reached when the second pass was stopped too early to find it; `interrupted` is then set
  // beside the error.
  if (outcome.partitions.empty())
    outcome.error = fmt::format("partition {} was not found again where it begins", *partition);
  return outcome;
}

}  // namespace refsdig::host

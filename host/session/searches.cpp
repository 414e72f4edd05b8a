#include "host/session/searches.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include "host/base/stop_request.h"
#include "host/image/boot_sector_probe.h"
#include "host/image/first_sector.h"
#include "host/items/reallocated_runs.h"
#include "host/session/forked_child.h"
#include "host/session/image_device.h"
#include "host/session/item_pipeline.h"
#include "host/session/library_session.h"
#include "host/session/live_reconciliation.h"
#include "host/session/live_walk.h"
#include "host/session/node_reading.h"
#include "host/session/node_store.h"
#include "refsdig/refsdig.h"
#include "refsdig/status.h"

namespace refsdig::host {
namespace {

// Each fed range is this many bytes, in whole sectors.
constexpr std::uint64_t kFeedBytes = 4 << 20;

// Why a quick search failed, without advice; none when the status says no
// more than its code.
std::optional<std::string> QuickFailureReason(std::uint64_t status) {
  switch (status) {
    case kNoBootSector: return "its first sector is no ReFS boot sector";
    case kSuperblockHeaderInvalid:
    case kSuperblockBodyInvalid: return "its superblock is damaged";
    case kCheckpointReferencesInvalid: return "its checkpoints cannot be used";
    default: break;
  }
  switch (CategoryOf(status)) {
    case Category::NoMemory: return "memory ran out";
    case Category::DeviceRead: return "the image could not be read";
    default: return std::nullopt;
  }
}

std::string QuickSearchFailure(std::uint64_t status, std::uint64_t byteOffset) {
  switch (status) {
    case kNoBootSector:
      return fmt::format("no ReFS volume at byte {}: its first sector is no ReFS boot sector",
                         byteOffset);
    case kSuperblockHeaderInvalid:
    case kSuperblockBodyInvalid:
      return "the volume's superblock is damaged; "
             "the complete search (--complete) may still find its files";
    case kCheckpointReferencesInvalid:
      return "the volume's checkpoints cannot be used; "
             "the complete search (--complete) may still find its files";
    default: break;
  }
  switch (CategoryOf(status)) {
    case Category::NoMemory: return fmt::format("out of memory (status {:#x})", status);
    case Category::DeviceRead:
      return fmt::format("the image could not be read (status {:#x})", status);
    default: return fmt::format("the quick search failed with status {:#x}", status);
  }
}

// Why the quick search found no boot sector at the offset, without advice:
// the refusal of a ReFS boot sector, or what the sectors there hold instead
// (`held`, read only when they name no ReFS boot sector).
std::string NoBootSectorReason(const BootSectorCheck& boot, std::optional<SectorsHold> held) {
  if (held) return "it holds " + DescribeSectors(*held) + ", no ReFS boot sector";
  if (boot.refusal) return "its ReFS boot sector is refused: " + DescribeRefusal(*boot.refusal);
  // Accepted here, yet the search found none: its own limits refused it.
  if (boot.info && boot.info->SectorsPerBlock() == 0)
    return fmt::format(
        "its ReFS boot sector is refused: sectors of {} bytes hold no whole metadata block",
        boot.info->bytesPerSector);
  return "its ReFS boot sector could not be read by the quick search";
}

std::string NoVolumeError(std::uint64_t byteOffset, const std::string& reason,
                          std::optional<SectorsHold> held) {
  std::string error = fmt::format("no ReFS volume at byte {}: {}", byteOffset, reason);
  // Pointed at a whole disk rather than at one of its volumes.
  if (held && IsPartitionTable(*held))
    error +=
        "; `refsdig scan` finds the volumes of a whole disk, and -o takes the first sector of "
        "one";
  return error;
}

// The byte where the volume ends as its boot sector states it; none when
// there is no accepted boot sector, or the end lies past 64 bits.
std::optional<std::uint64_t> VolumeEnd(const BootSectorCheck& boot, std::uint64_t byteOffset) {
  if (!boot.info) return std::nullopt;
  const std::optional<std::uint64_t> bytes = boot.info->VolumeBytes();
  if (!bytes || *bytes > std::numeric_limits<std::uint64_t>::max() - byteOffset)
    return std::nullopt;
  return byteOffset + *bytes;
}

std::string CutImageWarning(std::uint64_t imageEnd, std::uint64_t readsPastEnd,
                            std::uint64_t volumeEnd) {
  return fmt::format(
      "the image ends at byte {}, inside the volume's metadata "
      "({} reads past its end failed; the volume would end at byte {})",
      imageEnd, readsPastEnd, volumeEnd);
}

// Where a record's sector lies in the image, in bytes; none when that does
// not fit 64 bits (a record guessed from a block number can begin "before"
// sector 0 and wrap round).
std::optional<std::uint64_t> ImageByteOf(std::uint64_t windowOffset, std::uint64_t sector,
                                         std::uint32_t sectorSize) {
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
  const std::optional<std::uint64_t> start =
      ImageByteOf(windowOffset, record.FirstSector, sectorSize);
  partition.geometry.imageOffset = start.value_or(0);
  // A partition that cannot be placed places none of its files either.
  partition.geometry.clusterBytes =
      start ? std::uint64_t{record.SectorsPerCluster} * sectorSize : 0;
  partition.firstSector = start ? *start / sectorSize : record.FirstSector;
}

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

// The partition's tree from its items, once their states are settled, and
// whether each version of them still has its data.
void PlantTree(PartitionListing& partition, ItemList items) {
  partition.reallocatedFiles = MarkReallocated(items, partition.geometry.clusterBytes);
  partition.tree = FileTree(std::move(items));
  if (partition.versionsKept)
    MarkIntactVersions(partition.versions, partition.tree.Items(), partition.geometry.clusterBytes);
}

// Copies every version the library kept of one record's items, with where
// each was seen in the image.
class VersionCollector final : public IVersionReceiver {
 public:
  VersionCollector(VersionMap& versions, std::uint64_t windowOffset, std::uint32_t sectorSize)
      : versions_(versions), windowOffset_(windowOffset), sectorSize_(sectorSize) {}

  std::int32_t AddVersion(CSearchedPartitionInfo*, const ItemVersion* v) override {
    if (!v) return 1;
    FoundVersions& found = versions_[v->Id];
    found.sightingsNotKept = v->SightingsNotKept;
    FoundVersion& version = found.versions.emplace_back();
    version.number = v->Number;
    version.chosen = v->Chosen != 0;
    version.placesNotKept = v->PlacesNotKept;
    Item& item = version.item;
    item.id = v->Id;
    item.parentId = v->ParentId;
    item.name = v->Name ? v->Name : "";
    item.size = v->Size;
    item.attributes = static_cast<std::uint16_t>(v->Attributes);
    item.state = v->Deleted ? ItemState::kDeleted : ItemState::kLive;
    item.created = v->CreationTime;
    item.modified = v->ModificationTime;
    item.changed = v->ChangeTime;
    item.accessed = v->AccessTime;
    // The counts are bounded by the library's caps and by what it decoded.
    item.runs.reserve(v->RunCount);
    for (std::uint32_t i = 0; i < v->RunCount; ++i)
      item.runs.push_back({v->Runs[i].Start, v->Runs[i].Length});
    for (std::uint32_t i = 0; i < v->PlaceCount; ++i) {
      const VersionPlace& place = v->Places[i];
      version.places.push_back(
          {ImageByteOf(windowOffset_, place.DeviceSector, sectorSize_).value_or(0),
           place.BlockNumber, place.Sequence, place.InFreeSpace != 0});
    }
    return 1;
  }

 private:
  VersionMap& versions_;
  std::uint64_t windowOffset_;
  std::uint32_t sectorSize_;
};

std::optional<std::string> FirstLabel(const std::vector<CFileSystemNode*>& roots) {
  for (const CFileSystemNode* root : roots)
    if (std::optional<std::string> label = RootLabel(*root)) return label;
  return std::nullopt;
}

// A quick search whose nodes are refused: run where the complete search
// would run its own, it leaves the process-wide results that the complete
// search adopts, made for this very device whatever an earlier search of the
// process left, and it shows its progress. It also yields the label.
std::optional<std::string> PrimeQuickResults(ImageDevice& device, TerminalProgress& progress) {
  NodeStore roots(NodeStore::Mode::kRootOnly);
  std::optional<QuickSession> quick = QuickSession::Open({device, progress, roots});
  if (!quick) return std::nullopt;
  quick->Search();
  progress.Finish();
  return FirstLabel(roots.Roots());
}

// The progress of a search that is wanted for its label only: it stops the
// walk once a root with a label has come, as the rest of the volume's
// metadata would be read for nothing.
class UntilLabelled final : public IProgress {
 public:
  UntilLabelled(TerminalProgress& shown, const NodeStore& roots) : shown_(shown), roots_(roots) {}
  std::int32_t ReportProgress(ProgressReport* report) override {
    return shown_.ReportProgress(report);
  }
  std::int32_t IsActive() override { return shown_.IsActive(); }
  std::int32_t GetRunState() override {
    for (const CFileSystemNode* root : roots_.Roots())
      if (root->GetVolumeLabel()) return kRunStateStopped;
    return shown_.GetRunState();
  }
  void Reserved4() override {}

 private:
  TerminalProgress& shown_;
  const NodeStore& roots_;
};

// The label of the volume on `device`, from a quick search that ends as
// soon as it is known. The results it leaves behind are partial: no
// complete search may adopt them.
std::optional<std::string> ReadLabel(ImageDevice& device, TerminalProgress& progress) {
  NodeStore roots(NodeStore::Mode::kRootOnly);
  UntilLabelled untilLabelled(progress, roots);
  std::optional<QuickSession> quick = QuickSession::Open({device, untilLabelled, roots});
  if (!quick) return std::nullopt;
  quick->Search();
  progress.Finish();
  return FirstLabel(roots.Roots());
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
};

CompleteRun RunComplete(ImageDevice& device, NodeStore& store, bool assemble,
                        TerminalProgress& progress, bool keepVersions = false) {
  CompleteRun run;
  std::optional<CompleteSession> search = CompleteSession::Open({device, progress, store});
  if (!search) return run;
  search->Start(keepVersions);
  const std::uint32_t feed = device.Window().sectorsPerFeed;
  const std::uint64_t sectors = device.SectorCount();
  const std::uint64_t sectorSize = device.GetSectorSize();
  for (std::uint64_t first = 0; first < sectors; first += feed) {
    if (StopRequested()) {
      run.interrupted = true;
      break;
    }
    if (!search->Feed(first, feed)) ++run.refusedFeeds;
    // A volume's boot sector, read at a position where its own sectors
    // begin, names the sector size of the whole disk.
    if (const auto& seen = device.FirstBootSector();
        seen && seen->bytesPerSector != sectorSize && seen->imageByte % seen->bytesPerSector == 0) {
      run.restartWithSectorSize = seen->bytesPerSector;
      break;
    }
    const std::uint64_t done = std::min(device.VisibleBytes(), (first + feed) * sectorSize);
    progress.ShowScan(done, device.VisibleBytes());
    CountStepTowardsStop();
  }
  progress.Finish();
  const std::vector<CSearchedPartitionInfo*>& found = search->Finish(assemble);
  // The versions are plain data the search keeps until its next Start.
  if (IVersionReport* versions = search->VersionReport(); versions && assemble)
    for (CSearchedPartitionInfo* record : found) {
      VersionCollector collector(run.versions[record], device.Window().byteOffset,
                                 static_cast<std::uint32_t>(sectorSize));
      versions->ListVersions(record, &collector);
    }
  run.damage.Add(search->DamageReport());
  run.records = std::move(*search).Close();
  return run;
}

// What a quick listing of a partition says of its live metadata, apart from
// the listing itself.
LiveWalk WalkFactsOf(const SearchOutcome& walk) {
  LiveWalk facts;
  facts.walked = !walk.partitions.empty();
  facts.failureReason = walk.failureReason;
  facts.interrupted = walk.interrupted;
  facts.failedReads = walk.failedReads;
  if (facts.walked) facts.label = walk.partitions.front().label;
  return facts;
}

// A walk of a partition's live metadata, ready to be matched against.
struct IndexedWalk {
  explicit IndexedWalk(LiveWalk taken) : walk(std::move(taken)), index(walk.items) {}
  LiveWalk walk;
  LiveWalkIndex index;  // points into `walk.items`, which stay put
};

// Walks of volumes' live metadata run in a child process beside the
// complete scan rather than after it. The child is forked before the scan,
// while the library holds no search and the process has one thread, and
// waits; each ReFS boot sector the scan reads sends it a volume to walk, so
// a volume's walk begins as the scan passes its start. What the child walks
// is only a head start: a partition it did not walk, or whose walk failed
// to come back, is walked in this process after the scan as before.
class ForkedWalks {
 public:
  // `wholeVolume`: the image itself begins with a ReFS volume, which the
  // complete search adopts and needs no walk of.
  ForkedWalks(ImageSource& image, bool wholeVolume) : wholeVolume_(wholeVolume) {
    // Only sources read by position alone: a container's library may keep a
    // file position that the child would share. REFSDIG_LIVE_WALK=in-process
    // walks after the scan only; =forked nowhere but in the child (tests).
    const char* how = std::getenv("REFSDIG_LIVE_WALK");
    const std::string_view mode = how ? how : "";
    forkedOnly_ = mode == "forked";
    if (mode == "in-process" || (image.Kind() != "raw" && image.Kind() != "split")) return;
    std::optional<ForkedChild> child =
        ForkedChild::Start([&image](int requests, const ForkedChild::Deliver& deliver) {
          TerminalProgress silent(true);
          std::array<std::uint8_t, kRequestBytes> request{};
          while (ForkedChild::Receive(requests, request)) {
            Placement placement;
            std::memcpy(&placement.byteOffset, request.data(), 8);
            std::memcpy(&placement.sectorSize, request.data() + 8, 4);
            const SearchOutcome walk = RunQuickListing(image, placement, silent);
            LiveWalk facts = WalkFactsOf(walk);
            facts.byteOffset = placement.byteOffset;
            facts.sectorSize = ChooseSectorSize(image, placement.byteOffset, placement.sectorSize);
            static const ItemList kNone;
            // Each walk goes back as soon as it is made, to be loaded while
            // the scan goes on.
            if (!deliver(SaveLiveWalk(
                    facts, walk.partitions.empty() ? kNone : walk.partitions.front().tree.Items())))
              return false;
            if (StopRequested()) break;
          }
          return true;
        });
    if (!child) return;
    child_.emplace(std::move(*child));
    // The walks are loaded and indexed as they come, on a thread of this
    // process's own; it forks no more.
    try {
      collector_ = std::jthread([this] { Collect(); });
    } catch (const std::system_error&) {
      // Collected by the first Take, then.
    }
  }

  ForkedWalks(const ForkedWalks&) = delete;
  ForkedWalks& operator=(const ForkedWalks&) = delete;
  // A child not waited for is killed first, so that the collector ends.
  ~ForkedWalks() {
    if (child_ && collector_.joinable()) child_->Kill();
  }

  // Hands the volume a boot sector the scan read places to the child.
  void Walk(const ImageDevice::SeenBootSector& seen) {
    if (!child_ || (seen.imageByte == 0 && wholeVolume_)) return;
    std::array<std::uint8_t, kRequestBytes> request{};
    std::memcpy(request.data(), &seen.imageByte, 8);
    std::memcpy(request.data() + 8, &seen.bytesPerSector, 4);
    child_->Send(request);
  }

  // Whether a partition the child did not walk is to be walked here.
  [[nodiscard]] bool WalkInProcess() const { return !forkedOnly_; }

  // Once the scan is over: the child finishes the walks it was sent, and
  // they are loaded while the caller copies what the scan committed.
  void EndRequests() {
    if (child_) child_->EndRequests();
  }

  // The child's walk of the volume placed so; none when it walked none
  // there, failed, or a stop came while it ran. The first call waits for
  // the child to finish every walk it was sent.
  std::unique_ptr<IndexedWalk> Take(std::uint64_t byteOffset, std::uint32_t sectorSize) {
    if (collector_.joinable()) collector_.join();
    Collect();
    const auto walk = std::find_if(walks_.begin(), walks_.end(), [&](const auto& w) {
      return w->walk.byteOffset == byteOffset && w->walk.sectorSize == sectorSize;
    });
    if (walk == walks_.end()) return nullptr;
    std::unique_ptr<IndexedWalk> taken = std::move(*walk);
    walks_.erase(walk);
    return taken;
  }

 private:
  static constexpr std::size_t kRequestBytes = 8 + 4;  // image byte, sector size

  // On the collecting thread, or on the caller's when none could start:
  // each delivery holds whole walks, loaded as they come until the child is
  // done, fails or a stop comes. What it delivered before a failure stands.
  void Collect() {
    if (!child_ || collected_) return;
    collected_ = true;
    try {
      std::uint64_t loaded = 0;
      while (const std::optional<ForkedChild::Delivery> delivery =
                 child_->AwaitDelivery(StopRequested)) {
        if (delivery->bytes > loaded) {
          const std::optional<ForkedChild::Bytes> bytes = child_->Delivered(delivery->bytes);
          if (!bytes) break;
          std::optional<std::vector<LiveWalk>> walks = LoadLiveWalks(bytes->View().subspan(loaded));
          if (!walks) break;
          for (LiveWalk& walk : *walks)
            walks_.push_back(std::make_unique<IndexedWalk>(std::move(walk)));
          loaded = delivery->bytes;
        }
        if (delivery->done) break;
      }
    } catch (const std::bad_alloc&) {
      // What is not loaded is walked after the scan.
      walks_.clear();
    }
  }

  bool wholeVolume_;
  bool forkedOnly_ = false;
  std::optional<ForkedChild> child_;
  bool collected_ = false;
  std::vector<std::unique_ptr<IndexedWalk>> walks_;  // the collector's until it is joined
  // Declared last, so that it is joined before what it fills goes.
  std::jthread collector_;
};

// The states of a partition's committed items, from a quick search of the
// partition where it lies, run beside the scan when `forked` holds it: it
// reads only the partition's metadata, not its data, so this costs no second
// pass over the disk. Where that search cannot walk the live metadata, or
// was stopped before the scan ended, the states are unknown, and the user is
// told once per partition.
void TellLiveFromDeleted(ImageSource& image, PartitionListing& partition, ItemList& items,
                         SearchOutcome& outcome, TerminalProgress& progress, ForkedWalks& forked) {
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
  const Placement placement{
      partition.geometry.imageOffset,
      ChooseSectorSize(image, partition.geometry.imageOffset, partition.bytesPerSector)};
  std::unique_ptr<IndexedWalk> beside = forked.Take(placement.byteOffset, placement.sectorSize);
  // A child stopped by Ctrl-C, or by the stop it counted itself towards,
  // leaves the process as stopped as a walk of its own would.
  if (beside && beside->walk.interrupted) RequestStop();
  if (!beside && StopRequested()) {
    unknown("the search was stopped before its live metadata was read");
    return;
  }
  if (!beside && !forked.WalkInProcess()) {
    unknown("its live metadata was not walked beside the scan");
    return;
  }
  SearchOutcome own;
  LiveWalk ownFacts;
  if (!beside) {
    own = RunQuickListing(image, placement, progress);
    ownFacts = WalkFactsOf(own);
  }
  const LiveWalk& walk = beside ? beside->walk : ownFacts;
  if (!walk.walked) {
    unknown("its live metadata cannot be walked (" + walk.failureReason + ")");
    return;
  }
  if (!partition.label) partition.label = walk.label;
  const bool whole = !walk.interrupted && walk.failedReads == 0;
  const ReconcileCounts counts =
      beside ? ReconcileWithLiveWalk(items, beside->index, whole)
             : ReconcileWithLiveWalk(items, own.partitions.front().tree.Items(), whole);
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
// items from deleted ones; the listing is numbered `number`.
void SearchWhereItLies(ImageSource& image, const DeviceWindow& window, int number, bool withTrees,
                       bool withVersions, TerminalProgress& progress, SearchOutcome& outcome) {
  ImageDevice partitionDevice(image, window);
  const std::optional<std::string> label = PrimeQuickResults(partitionDevice, progress);
  NodeStore partitionStore(NodeStore::Mode::kCompleteListing);
  CompleteRun again =
      RunComplete(partitionDevice, partitionStore, withTrees, progress, withVersions);
  outcome.interrupted = again.interrupted || StopRequested();
  outcome.damage = again.damage;  // the partition's own, searched where it lies
  // The partition is the one that begins where the window does.
  for (auto& owned : again.records) {
    CReFSSearchedPartitionInfo* record = AsReFS(owned.get());
    if (!record || record->FirstSector != 0) continue;
    ItemList items;
    PartitionListing listing = ListingOf(*record, number, window.byteOffset, window.sectorSize,
                                         partitionStore, label, items, again);
    PlantTree(listing, std::move(items));
    outcome.partitions.push_back(std::move(listing));
    break;
  }
}

DeviceWindow WholeImageWindow(ImageSource& image, std::uint32_t sectorSize) {
  DeviceWindow window;
  window.sectorSize = sectorSize;
  window.sectorsPerFeed =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kFeedBytes / sectorSize));
  window.fileSystemType =
      ProbeBootSector(image, 0).info ? kFileSystemTypeReFS : kFileSystemTypeUnknown;
  return window;
}

}  // namespace

SearchOutcome RunQuickListing(ImageSource& image, const Placement& placement,
                              TerminalProgress& progress) {
  SearchOutcome outcome;
  const BootSectorCheck boot = ProbeBootSector(image, placement.byteOffset);
  const std::uint32_t sectorSize = ChooseSectorSize(boot, image, placement.sectorSize);
  DeviceWindow window;
  window.byteOffset = placement.byteOffset;
  window.sectorSize = sectorSize;
  window.fileSystemType = kFileSystemTypeReFS;
  ImageDevice device(image, window);

  NodeStore store(NodeStore::Mode::kQuickListing);
  std::optional<QuickSession> quick = QuickSession::Open({device, progress, store});
  if (!quick) {
    outcome.error = "out of memory";
    return outcome;
  }
  const std::uint64_t status = quick->Search();
  outcome.damage.Add(quick->DamageReport());
  progress.Finish();
  outcome.interrupted = StopRequested();
  outcome.failedReads = device.FailedReads() + device.ReadsPastEnd();
  // The volume as its boot sector states it, against what the image holds.
  const std::optional<std::uint64_t> volumeEnd = VolumeEnd(boot, placement.byteOffset);
  const std::uint64_t imageEnd = image.Size();
  const bool cut = device.ReadsPastEnd() != 0 && volumeEnd &&
                   placement.byteOffset<imageEnd&& * volumeEnd> imageEnd;
  outcome.incomplete = cut || device.FailedReads() != 0;
  if (cut) outcome.warnings.push_back(CutImageWarning(imageEnd, device.ReadsPastEnd(), *volumeEnd));
  if (status == kNoBootSector) {
    // A ReFS boot sector the searches refuse says why; anything else says
    // what it is.
    const bool refsSector = boot.info || boot.refusal->NamesReFS();
    const std::optional<SectorsHold> held =
        refsSector ? std::nullopt : std::optional(IdentifySectorsAt(image, placement.byteOffset));
    outcome.failureReason = NoBootSectorReason(boot, held);
    outcome.error = NoVolumeError(placement.byteOffset, outcome.failureReason, held);
    return outcome;
  }
  if (status != 0) {
    outcome.error = QuickSearchFailure(status, placement.byteOffset);
    if (cut)
      outcome.error =
          fmt::format("the image ends at byte {}, inside the volume's metadata; ", imageEnd) +
          outcome.error;
    outcome.failureReason =
        QuickFailureReason(status).value_or(fmt::format("status {:#x}", status));
    return outcome;
  }
  const CReFSSearchedPartitionInfo* record = quick->Record();
  if (!record) {
    outcome.error = "the quick search made no partition record";
    return outcome;
  }

  PartitionListing partition;
  TakeRecord(*record, placement.byteOffset, sectorSize, partition);
  // The root node places the runs when there is one.
  if (!store.Roots().empty()) {
    const CFileSystemNode& root = *store.Roots().front();
    const std::optional<std::uint64_t> start =
        ImageByteOf(placement.byteOffset, root.PartitionFirstSector, sectorSize);
    partition.geometry.imageOffset = start.value_or(0);
    partition.geometry.clusterBytes =
        start ? std::uint64_t{root.SectorsPerCluster} * sectorSize : 0;
  } else if (store.ItemCount() == 0) {
    // Nothing at all: the walk from the checkpoints reached no table that
    // holds the volume's directories.
    outcome.error = fmt::format(
        "the volume at byte {} has a boot sector but its metadata could not be walked to any "
        "directory{}; "
        "the complete search (--complete) may still find its files",
        placement.byteOffset, cut ? " (the image is cut)" : "");
    outcome.failureReason = "no directory could be reached from its checkpoints";
    return outcome;
  } else {
    outcome.notes.push_back("no volume label entry was found, so the volume has no root node");
  }
  partition.label = FirstLabel(store.Roots());
  // The search's own bookkeeping goes before the tree is made. The record is
  // not read again.
  quick.reset();
  std::optional<ItemList> items = store.TakeItems();
  if (!items) {
    outcome.error = "memory ran out while the items found were copied";
    return outcome;
  }
  PlantTree(partition, std::move(*items));
  // The record counts only what the complete search finds; tell what this
  // search handed over instead.
  const std::size_t directories = partition.tree.DirectoryCount();
  partition.directories = static_cast<std::int64_t>(directories);
  partition.files = static_cast<std::int64_t>(partition.tree.Items().size() - directories);
  if (device.FailedReads() != 0)
    outcome.notes.push_back(fmt::format("{} reads of the image failed", device.FailedReads()));
  outcome.partitions.push_back(std::move(partition));
  return outcome;
}

SearchOutcome RunCompleteListing(ImageSource& image, std::uint32_t sectorSize, bool withTrees,
                                 std::optional<int> partition, TerminalProgress& progress,
                                 bool withVersions) {
  SearchOutcome outcome;
  sectorSize = ChooseSectorSize(image, 0, sectorSize);
  DeviceWindow whole = WholeImageWindow(image, sectorSize);
  std::optional<ImageDevice> device(std::in_place, image, whole);
  device->WatchForBootSectors();
  // Before the scan, while the process has one thread: the walks that tell
  // live items from deleted ones run beside it.
  // A scan begun again in other sectors reads the same volumes, which the
  // child was told of already.
  std::optional<ForkedWalks> forked;
  if (withTrees && !partition) {
    forked.emplace(image, whole.fileSystemType == kFileSystemTypeReFS);
    device->TellBootSectors(
        [&forked](const ImageDevice::SeenBootSector& seen) { forked->Walk(seen); });
  }
  std::optional<std::string> wholeLabel;
  if (whole.fileSystemType == kFileSystemTypeReFS)
    wholeLabel = PrimeQuickResults(*device, progress);

  const bool rerun = partition.has_value();
  auto kept = std::make_shared<NodeStore>(NodeStore::Mode::kCompleteListing);
  NodeStore& store = *kept;
  CompleteRun run =
      RunComplete(*device, store, withTrees && !rerun, progress, withVersions && !rerun);
  std::optional<ImageDevice::SeenBootSector> seen = device->FirstBootSector();
  if (run.restartWithSectorSize) {
    // Once: the new size comes from a boot sector read at its own sector
    // boundary, so the scan with it finds that boot sector again alike.
    sectorSize = *run.restartWithSectorSize;
    run = CompleteRun{};
    store.DestroyAll();
    whole = WholeImageWindow(image, sectorSize);
    device.emplace(image, whole);
    run = RunComplete(*device, store, withTrees && !rerun, progress, withVersions && !rerun);
  }
  if (forked) forked->EndRequests();
  outcome.sectorSizeNote =
      seen ? fmt::format("sectors of {} bytes, as the ReFS boot sector at byte {} states",
                         sectorSize, seen->imageByte)
           : fmt::format("sectors of {} bytes: no ReFS boot sector states a size (-b sets one)",
                         sectorSize);
  outcome.interrupted = run.interrupted || StopRequested();
  outcome.damage = run.damage;
  if (run.refusedFeeds != 0)
    outcome.notes.push_back(
        fmt::format("{} ranges of the image could not be read", run.refusedFeeds));

  if (!rerun) {
    int number = 0;
    for (auto& owned : run.records) {
      CReFSSearchedPartitionInfo* record = AsReFS(owned.get());
      if (!record) continue;
      ItemList items;
      PartitionListing listing =
          ListingOf(*record, ++number, 0, sectorSize, store, wholeLabel, items, run);
      if (!record->Adopted && withTrees)
        TellLiveFromDeleted(image, listing, items, outcome, progress, *forked);
      // Without trees only the label is wanted; the quick search that reads
      // it walks the partition's metadata, nothing more.
      if (!record->Adopted && !withTrees && !listing.label && listing.geometry.clusterBytes != 0 &&
          !outcome.interrupted && !StopRequested() &&
          ProbeBootSector(image, listing.geometry.imageOffset).info) {
        DeviceWindow window;
        window.byteOffset = listing.geometry.imageOffset;
        window.sectorSize = listing.bytesPerSector;
        window.fileSystemType = kFileSystemTypeReFS;
        ImageDevice partitionDevice(image, window);
        listing.label = ReadLabel(partitionDevice, progress);
      }
      PlantTree(listing, std::move(items));
      outcome.partitions.push_back(std::move(listing));
    }
    outcome.copiedFrom = std::move(kept);
    return outcome;
  }

  // Only the asked-for partition, searched again where it lies.
  std::vector<CReFSSearchedPartitionInfo*> ranked;
  for (auto& owned : run.records)
    if (CReFSSearchedPartitionInfo* record = AsReFS(owned.get())) ranked.push_back(record);
  if (*partition < 1 || static_cast<std::size_t>(*partition) > ranked.size()) {
    outcome.error =
        fmt::format("there is no partition {}: the search found {}", *partition, ranked.size());
    return outcome;
  }
  const CReFSSearchedPartitionInfo& chosen = *ranked[static_cast<std::size_t>(*partition) - 1];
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
                              TerminalProgress& progress) {
  SearchOutcome outcome;
  const BootSectorCheck boot = ProbeBootSector(image, placement.byteOffset);
  DeviceWindow window;
  window.byteOffset = placement.byteOffset;
  window.sectorSize = ChooseSectorSize(boot, image, placement.sectorSize);
  window.sectorsPerFeed =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kFeedBytes / window.sectorSize));
  window.fileSystemType = kFileSystemTypeReFS;
  // The volume as its boot sector states it, when the image holds it all.
  if (const std::optional<std::uint64_t> end = VolumeEnd(boot, placement.byteOffset);
      end && *end > placement.byteOffset && *end <= image.Size())
    window.byteLength = *end - placement.byteOffset;
  SearchWhereItLies(image, window, 1, true, withVersions, progress, outcome);
  if (outcome.partitions.empty() && outcome.error.empty())
    outcome.error = fmt::format("the complete search found no ReFS volume beginning at byte {}",
                                placement.byteOffset);
  return outcome;
}

}  // namespace refsdig::host

#include "quick/quick_search.h"

#include <memory>
#include <new>

#include "format/boot_sector.h"
#include "quick/boot_sector_read.h"
#include "quick/metadata_walk.h"
#include "refsdig/refsdig.h"
#include "registry/partition_record.h"

namespace refsdig {
namespace {

void ResetRegistries(SearchRegistries registries) {
  registries.cache.Reset();
  registries.ids.Reset();
}

// What a new boot sector changes in a record kept from an earlier search.
void RefreshGeometry(CReFSSearchedPartitionInfo& kept, const CReFSSearchedPartitionInfo& fresh) {
  kept.FileSystemType = fresh.FileSystemType;
  kept.SectorsPerCluster = fresh.SectorsPerCluster;
  kept.FirstSector = fresh.FirstSector;
  kept.StartSector = fresh.StartSector;
  kept.BytesPerSector = fresh.BytesPerSector;
  kept.SizeInSectors = fresh.SizeInSectors;
  kept.SourceFlags = fresh.SourceFlags;
  kept.BlockCount = fresh.BlockCount;
}

}  // namespace

CReFSQuickSearch::~CReFSQuickSearch() {
  record_.reset();
  handOver_.ClearHandOver();
  queue_.Clear();
}

void CReFSQuickSearch::SetNodeReceiver(INodeReceiver* receiver) { handOver_.SetReceiver(receiver); }

void CReFSQuickSearch::GetFoundPartitions(PartitionList& list) {
  try {
    list.push_back(record_.get());
  } catch (const std::bad_alloc&) {
    // The host's list could not grow; it keeps what it had.
  }
}

std::uint64_t CReFSQuickSearch::Search(ISectorDevice* device, IProgress* progress) {
  if (!device || !progress) return kSearchArgumentMissing;
  try {
    return RunSearch(*device, *progress);
  } catch (const std::bad_alloc&) {
    // A registry or queue could not grow: what was found so far stays.
    return kBufferNotMade;
  }
}

Status CReFSQuickSearch::RunSearch(ISectorDevice& device, IProgress& progress) {
  ResetRegistries(registries_);
  handOver_.ClearHandOver();
  queue_.Clear();
  damage_.Clear();
  device_ = &device;
  progress_ = &progress;

  CReFSDBR bootSector;
  if (!ReadVolumeBootSector(device, damage_, bootSector)) return kNoBootSector;
  // Sectors above 16 KiB hold no whole number of blocks: nothing to walk.
  if (bootSector.SectorsPerBlock() == 0) return kNoBootSector;
  PartitionRecord fresh = MakeRecordFromBootSector(
      device.GetSectorSize(), 0, bootSector, CReFSSearchedPartitionInfo::kOriginHostQuickSearch);
  if (!fresh) return kBufferNotMade;
  if (record_)
    RefreshGeometry(*record_, *fresh);
  else
    record_ = std::move(fresh);

  sectorsPerBlock_ = bootSector.SectorsPerBlock();
  superblockSector_ = sectorsPerBlock_ * bootSector.SuperblockBlock();
  registries_.cache.SetPartitionCopy(record_.get());

  const QuickContext context{device,    sectorsPerBlock_, *record_,          queue_,
                             handOver_, damage_,          registries_.cache, registries_.ids};
  WalkProgress reports(&progress);
  bool stopped = false;
  const Status status = MetadataWalk(context, reports, readAhead_).WalkMetadata(stopped);
  // A stop discards the search's findings from the registries; nodes the
  // host already took stay with it.
  if (stopped) ResetRegistries(registries_);
  return status;
}

}  // namespace refsdig

extern "C" REFSDIG_EXPORT refsdig::IQuickFileSystemSearchController* KyCreateReFSQuickSearcher(
    refsdig::IQuickFileSystemSearchController** slot) {
  refsdig::IQuickFileSystemSearchController* search = new (std::nothrow) refsdig::CReFSQuickSearch;
  if (slot) *slot = search;
  return search;
}

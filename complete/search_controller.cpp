#include "complete/search_controller.h"

#include <algorithm>
#include <new>

#include "complete/buffer_scan.h"
#include "format/geometry.h"
#include "interface/ignored_progress.h"
#include "model/root_node.h"
#include "refsdig/refsdig.h"

namespace refsdig {

CReFSSearchController::~CReFSSearchController() { current_.Clear(); }

void CReFSSearchController::SetNodeReceiver(INodeReceiver* receiver) {
  store_.SetReceiver(receiver);
}

void CReFSSearchController::GetFoundPartitions(PartitionList& list) {
  try {
    const std::vector<CReFSSearchedPartitionInfo*> ranked = store_.CollectPartitions();
    // Room for all first: when the host's list cannot grow it keeps what
    // it had, and the appends cannot fail.
    list.reserve(list.size() + ranked.size());
    for (CReFSSearchedPartitionInfo* record : ranked) list.push_back(record);
  } catch (const std::bad_alloc&) {
  }
}

bool CReFSSearchController::TakeGeometry() {
  context_.sectorSize = 0;
  const std::uint32_t sectorSize = device_->GetSectorSize();
  // Sizes the scan cannot work with, and feeds of no sectors, leave the
  // search refusing every range.
  if (sectorSize < kSmallestSectorSize || sectorSize > kLargestSectorSize ||
      sectorSize % kSectorUnit != 0 || sectorsPerFeed_ <= 0)
    return false;
  const auto sectorsPerFeed = static_cast<std::uint64_t>(sectorsPerFeed_);
  // The buffer holds one piece, so its size is bounded whatever the feed.
  const std::uint64_t sectorsPerPiece =
      std::min(sectorsPerFeed, std::max<std::uint64_t>(kPieceBytes / sectorSize, 1));
  if (!buffer_ || bufferSectorSize_ != sectorSize || bufferSectorsPerFeed_ != sectorsPerFeed) {
    const std::uint64_t headroom = sectorSize * kReserveSectors;
    const std::uint64_t capacity = headroom + sectorSize * sectorsPerPiece;
    buffer_.reset(new (std::nothrow) BlockBuffer(capacity, headroom));
    bufferSectorSize_ = sectorSize;
    bufferSectorsPerFeed_ = sectorsPerFeed;
  }
  sectorsPerPiece_ = sectorsPerPiece;
  if (!buffer_ || !buffer_->HasAllocation()) return false;
  // A search carries nothing of the one before, which may have read
  // another device: the next range starts a new run.
  buffer_->SetCarriedBytes(0);
  nextSector_ = 0;
  baseSector_ = 0;
  context_.sectorSize = sectorSize;
  context_.sectorsPerBlock = SectorsPerBlockFor(sectorSize);
  return true;
}

void CReFSSearchController::AdoptQuickSearch() {
  QuickResultCache& cache = registries_.cache;
  if (!cache.HasResults()) {
    // Without a receiver the quick search hands nothing to the host; only
    // what it leaves in the cache is used. Its status does not matter.
    // Made through the factory, as any host makes one: the complete search
    // uses the quick search only through its interface.
    std::unique_ptr<IQuickFileSystemSearchController> quick(KyCreateReFSQuickSearcher(nullptr));
    if (quick) {
      CIgnoredProgress progress(progress_);
      (void)quick->Search(device_, &progress);
    }
  }
  PartitionRecord record = cache.TakePartitionCopy();
  if (!record) return;
  record->SourceFlags = CReFSSearchedPartitionInfo::kConfirmedByBlocks;
  record->Adopted = 1;
  record->SearchOrigin = CReFSSearchedPartitionInfo::kOriginCompleteSearch;
  RootNode root = CreateRootNode(*record);
  // Refused (no receiver): the copy and its root are destroyed here.
  store_.AddPartition(root, record);
}

void CReFSSearchController::Start() {
  // A new search, even one refused below: the records of the one before
  // are the host's once it collected them, so nothing here may point at
  // them any more, and none is collected twice.
  current_.Clear();
  store_.StartOver();
  damage_.Clear();
  if (!device_) return;
  try {
    if (!TakeGeometry()) return;
    flush_ = false;
    if (device_->FileSystemType == kFileSystemTypeReFS)
      AdoptQuickSearch();
    else
      registries_.cache.Reset();  // no stale quick-search result may steer the scan
  } catch (const std::bad_alloc&) {
    // What was set up so far stays; the scan runs without what is missing.
  }
}

void CReFSSearchController::Reset() {
  registries_.ids.Reset();
  // The current partition may be one of the records destroyed below.
  current_.Clear();
  store_.ReleaseUnpublished();
}

bool CReFSSearchController::Scan() {
  return BufferScan(*buffer_, context_, baseSector_, flush_, observer_).ScanBuffer();
}

void CReFSSearchController::TellCarried() {
  // The next range's walk begins on these bytes, which this range read; a
  // tail carried from piece to piece inside the range is walked again
  // within it.
  const std::uint64_t carried = buffer_->CarriedBytes();
  const std::uint8_t* bytes = buffer_->Headroom(carried);
  if (observer_ && carried != 0 && bytes) observer_->Recognised(baseSector_, bytes, carried);
}

std::int32_t CReFSSearchController::Feed(std::uint64_t firstSector, std::uint64_t sectorCount) {
  if (!device_ || !buffer_ || context_.sectorSize == 0) return 0;
  if (sectorsPerFeed_ <= 0 || sectorCount != static_cast<std::uint64_t>(sectorsPerFeed_)) return 0;
  // The buffer holds exactly the ranges it was made for, of sectors of the
  // size taken at Start: a device that changed its mind is not read.
  if (sectorCount != bufferSectorsPerFeed_ || device_->GetSectorSize() != context_.sectorSize)
    return 0;
  if (sectorCount > UINT64_MAX - firstSector) return 0;
  try {
    if (firstSector != nextSector_) {
      // A jump: the old tail is consumed to its end first.
      flush_ = true;
      if (buffer_->ReadFromDevice(*device_, firstSector, 0) != kOk) return 0;
      if (!Scan()) return 0;
      flush_ = false;
      baseSector_ = firstSector;
    }
    const std::int64_t total = device_->GetSectorCount();
    for (std::uint64_t done = 0; done < sectorCount;) {
      const std::uint64_t count = std::min(sectorsPerPiece_, sectorCount - done);
      // What the pieces before gave is kept; the next range goes on from
      // the piece that failed, as after a jump.
      if (buffer_->ReadFromDevice(*device_, firstSector + done, count) != kOk) {
        TellCarried();
        return 0;
      }
      done += count;
      nextSector_ = firstSector + done;
      // The last range is consumed to its end.
      if (total >= 0 && nextSector_ == static_cast<std::uint64_t>(total)) flush_ = true;
      if (!Scan()) return 0;
    }
    TellCarried();
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void CReFSSearchController::AssembleTrees(PartitionList& list) {
  for (CSearchedPartitionInfo* record : list) {
    CReFSSearchedPartitionInfo* mine = store_.AssemblablePartition(record);
    if (!mine) continue;
    try {
      store_.AssembleTree(*mine, registries_.cache);
    } catch (const std::bad_alloc&) {
      // Items not committed stay sightings; a later call may commit them.
    }
  }
}

}  // namespace refsdig

extern "C" REFSDIG_EXPORT refsdig::ICompleteFileSystemSearchController* KyCreateReFSSearcher(
    refsdig::ICompleteFileSystemSearchController** slot) {
  refsdig::ICompleteFileSystemSearchController* search =
      new (std::nothrow) refsdig::CReFSSearchController;
  if (slot) *slot = search;
  return search;
}

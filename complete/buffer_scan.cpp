#include "complete/buffer_scan.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "complete/scan_table_decoder.h"
#include "format/boot_sector.h"
#include "format/geometry.h"
#include "model/root_node.h"
#include "registry/partition_record.h"

namespace refsdig {
namespace {

constexpr std::uint16_t kBootSectorLength = CReFSDBR::kSize;  // what its length field says

// The first position from `p` on, before `end`, where a boot sector or a
// block the scan decodes may start. Nearly every sector holds file data
// that fails on the boot sector's length field and on the block number, so
// those two are looked at here in one tight loop; every position this
// passes over would have been refused by the full tests as well.
std::uint64_t NextCandidate(ByteView data, std::uint64_t p, std::uint64_t end, std::uint64_t step) {
  for (; p < end; p += step) {
    if (data.Read<std::uint16_t>(p + CReFSDBR::kLengthAt) == kBootSectorLength) break;
    const auto number = data.Read<std::uint64_t>(p + CReFSBlockHeader::kBlockNumberAt);
    if (number && *number > kSuperblockBlock && *number <= CReFSBlockHeader::kDefaultBlockBound)
      break;
  }
  return p;
}

class IgnoredDamage final : public DamageSink {
 public:
  void Refused(DamageKind, std::uint64_t, const FieldRefusal&) override {}
};

}  // namespace

bool BufferScan::ScanBuffer() {
  if (!buffer_.HasAllocation() || context_.sectorSize == 0) return false;
  const ByteView data = buffer_.Data();
  const std::uint64_t step = context_.sectorSize;
  // Positions from here on leave less than a window behind them, and the
  // walk carries them over unless it flushes.
  const std::uint64_t window = kWindowSectors * step;
  const std::uint64_t windowStart =
      flush_ ? data.size() : (data.size() >= window ? data.size() - window + 1 : 0);
  std::uint64_t p = 0;
  while (p < data.size()) {
    p = NextCandidate(data, p, windowStart, step);
    if (p >= data.size()) break;
    bool madePartition = false;
    // Nearly every sector fails on the structure length of a boot sector.
    if (data.Read<std::uint16_t>(p + CReFSDBR::kLengthAt) == kBootSectorLength) {
      Tell(p, data.Sub(p, CReFSDBR::kSize));
      try {
        madePartition = CheckBootSector(p);
      } catch (const std::bad_alloc&) {
        // Memory is short: this boot sector is passed over like a bad one.
      }
    }
    if (madePartition) {
      p += step;
      continue;
    }
    const std::uint64_t remaining = (data.size() - p) / step;
    if (remaining < kWindowSectors && !flush_) {
      CarryTail(data, p);
      break;
    }
    p += TryBlock(data, p);
  }
  baseSector_ += p / step;
  return true;
}

std::uint64_t BufferScan::TryBlock(ByteView data, std::uint64_t p) {
  const std::uint64_t step = context_.sectorSize;
  // Near the end of a flushed buffer no whole block starts any more. A
  // block's structures lie inside the block, so it is decoded through a
  // view of exactly its bytes.
  const auto block = data.Sub(p, kMetadataBlockSize);
  if (!block) return step;
  // Nearly every position holds file data: the two fields that rule out
  // most of it are looked at before the parser copies the header.
  const auto number = block->Read<std::uint64_t>(CReFSBlockHeader::kBlockNumberAt);
  const auto object = block->Read<std::uint64_t>(CReFSBlockHeader::kObjectIdAt);
  if (!number || !object || *number <= kSuperblockBlock ||
      *number > CReFSBlockHeader::kDefaultBlockBound || !IsDecodedClass(ClassifyObjectId(*object)))
    return step;
  // From here on what is decided rests on any byte of the block.
  Tell(p, block);
  header_.SetBound(0);  // no volume size known: only the parser's own limit
  if (!DecodeAt(*block, header_, 0) || header_.BlockNumber() <= kSuperblockBlock ||
      !IsDecodedClass(header_.Class()))
    return step;

  try {
    const std::uint64_t sector = SectorAt(p);
    const std::uint64_t blockNumber = header_.BlockNumber();
    CReFSSearchedPartitionInfo* known =
        context_.store.FindPartition(sector, blockNumber, context_.sectorsPerBlock, true);
    if (known) {
      context_.current.SetRegistered(known);
    } else {
      // Refused, too, when the block number would put the partition's
      // start before the device's first sector.
      PartitionRecord candidate =
          MakeRecordFromBlock(static_cast<std::uint32_t>(context_.sectorSize), sector, blockNumber);
      if (!candidate) return step;
      context_.current.SetCandidate(std::move(candidate));
    }
    const std::uint32_t deleted = context_.cache.IsLiveBlock(blockNumber) ? 0 : 1;
    // A block that no partition places, only its own number, may be no
    // block at all: a sector inside a block of a kind the scan steps
    // through, whose bytes (an entry's key) begin like a header. What such
    // a block fails on says nothing of damage to anything the search found.
    IgnoredDamage ignored;
    const ScanContext unplaced{context_.sectorSize,
                               context_.sectorsPerBlock,
                               context_.current,
                               context_.store,
                               ignored,
                               context_.cache,
                               context_.ids};
    const Status status = ScanTableDecoder(known ? context_ : unplaced)
                              .DecodeTableBlock(header_, *block, deleted, sector);
    // Past the whole block once it decoded; a block one sector further on
    // may still start otherwise.
    if (status == kOk) return std::max<std::uint64_t>(context_.sectorsPerBlock, 1) * step;
  } catch (const std::bad_alloc&) {
    // What the block gave before memory ran out is kept; the walk goes on.
  }
  return step;
}

bool BufferScan::TakeAsBackup(const CReFSDBR& bootSector, std::uint64_t first) {
  const std::int64_t volumeSectors = bootSector.VolumeSectors();
  // In other sectors than the scan's the arithmetic below means nothing.
  if (volumeSectors <= 1 || bootSector.BytesPerSector() != context_.sectorSize) return false;
  const auto last = static_cast<std::uint64_t>(volumeSectors) - 1;
  if (first < last) return false;
  CReFSSearchedPartitionInfo* owner =
      context_.store.FindPartition(first - last, 0, context_.sectorsPerBlock, false);
  if (!owner) return false;
  // A volume found from its blocks alone (its first sector unreadable or
  // overwritten) takes the size and geometry its boot sector's copy states;
  // one the host's quick search gave has them from its own boot sector.
  if ((owner->SourceFlags & CReFSSearchedPartitionInfo::kFromBootSector) == 0 &&
      owner->Adopted == 0) {
    const PartitionRecord stated =
        MakeRecordFromBootSector(static_cast<std::uint32_t>(context_.sectorSize), first - last,
                                 bootSector, CReFSSearchedPartitionInfo::kOriginCompleteSearch);
    if (stated && stated->SectorsPerCluster == owner->SectorsPerCluster &&
        stated->BlockCount >= owner->BlockCount) {
      owner->BlockCount = stated->BlockCount;
      owner->SizeInSectors = stated->SizeInSectors;
      owner->SourceFlags |= CReFSSearchedPartitionInfo::kFromBootSector;
    }
  }
  return true;
}

void BufferScan::CarryTail(ByteView data, std::uint64_t p) {
  const std::uint64_t tail = data.size() - p;
  // The tail is shorter than the window, and the headroom holds a window.
  std::uint8_t* headroom = buffer_.Headroom(tail);
  const auto bytes = data.Sub(p, tail);
  if (!headroom || !bytes) return;
  // With small feeds the tail and the headroom overlap.
  std::memmove(headroom, bytes->data(), tail);
  buffer_.SetCarriedBytes(tail);
}

void BufferScan::Tell(std::uint64_t p, std::optional<ByteView> bytes) const {
  if (!observer_ || !bytes || bytes->empty()) return;
  observer_->Recognised(SectorAt(p), bytes->data(), bytes->size());
}

bool BufferScan::CheckBootSector(std::uint64_t p) {
  const ByteView data = buffer_.Data();
  const auto sector = data.Sub(p, CReFSDBR::kSize);
  if (!sector || context_.sectorSize == 0 || !CReFSDBR::IsReFSBootSector(*sector)) return false;
  CReFSDBR bootSector;
  if (!bootSector.Parse(*sector)) return false;
  const std::uint64_t first = SectorAt(p);
  if (TakeAsBackup(bootSector, first)) return false;
  // Met again (a jump back, a carried tail): the same partition. Being
  // seen twice confirms nothing, so its flags stay.
  if (CReFSSearchedPartitionInfo* known =
          context_.store.FindPartition(first, 0, context_.sectorsPerBlock, false)) {
    context_.current.SetRegistered(known);
    return false;
  }
  PartitionRecord record =
      MakeRecordFromBootSector(static_cast<std::uint32_t>(context_.sectorSize), first, bootSector,
                               CReFSSearchedPartitionInfo::kOriginCompleteSearch);
  if (!record) return false;
  RootNode root = CreateRootNode(*record);
  CReFSSearchedPartitionInfo* made = record.get();
  // Refused (no receiver, no root): both are destroyed here, and the record
  // does not become current as if the store held it.
  if (!context_.store.AddPartition(root, record)) return false;
  context_.current.SetRegistered(made);
  return true;
}

}  // namespace refsdig

#include "quick/metadata_walk.h"

#include <set>

#include "format/block_header.h"
#include "format/block_reference.h"
#include "format/checkpoint.h"
#include "format/geometry.h"
#include "format/superblock.h"
#include "quick/quick_table_decoder.h"

namespace refsdig {
namespace {

constexpr std::uint64_t kSecondCheckpointAt = 8;  // after the first, in the superblock

// A block whose header is accepted with the volume's block count as bound.
bool HasHeader(const QuickContext& context, ByteView block, CReFSBlockHeader& header) {
  // The bound has to be in place before decoding, since acceptance of the header depends on it.
  header.SetBound(context.BlockCount());
  return DecodeAt(block, header, 0) != 0;
}

// Why the header of the superblock or a checkpoint is refused: its own
// rules, then the object both belong to; none when it is accepted.
FieldRefusal ObjectZeroHeaderRefusal(const QuickContext& context, ByteView block,
                                     CReFSBlockHeader& header) {
  if (!HasHeader(context, block, header)) return header.Why();
  if (header.ObjectId() != kSuperblockObjectId)
    return {CReFSBlockHeader::kStructure, "object id", "0, the superblock's and checkpoints'",
            header.ObjectId(), CReFSBlockHeader::kObjectIdAt};
  return {};
}

// Tells the damage report that `kind` was refused in block `block`, and
// returns `status`.
Status Refuse(const QuickContext& context, Status status, DamageKind kind, std::uint64_t block,
              const FieldRefusal& why) {
  context.damage.Refused(kind, block, why);
  return status;
}

// Reads the checkpoint and adds its table references to `tables`; a
// checkpoint that fails is told to the damage report.
void ReadCheckpoint(const QuickContext& context, std::uint64_t checkpoint,
                    std::set<std::uint64_t>& tables) {
  const BlockRead read = ReadMetadataBlock(context, checkpoint);
  if (!read.buffer) {
    NoteUnreadBlock(context, read.status, checkpoint);
    return;
  }
  const ByteView block = read.buffer->Data();
  CReFSBlockHeader header;
  if (const FieldRefusal why = ObjectZeroHeaderRefusal(context, block, header); why.IsRefusal()) {
    context.damage.Refused(DamageKind::CheckpointHeader, checkpoint, why);
    return;
  }
  CL1MDBlock body;
  body.SetExpectedValue(header.SequenceValue());
  if (!DecodeAt(block, body, CL1MDBlock::kBlockOffset)) {
    context.damage.Refused(DamageKind::CheckpointBody, checkpoint, body.Why());
    return;
  }
  // The body's check fixes the count at 6 and the stride at 24.
  std::uint64_t at = body.ReferencesOffset();
  for (std::uint32_t i = 0; i < CL1MDBlock::kReferenceCount;
       ++i, at += CL1MDBlock::kReferenceSize) {
    CReFSBlockNumber reference;
    reference.SetBound(context.BlockCount());
    if (DecodeAt(block, reference, at)) tables.insert(reference.Block());
  }
}

// The first of `tables` whose block belongs to the object table; 0 for none.
std::uint64_t FindObjectTable(const QuickContext& context, const std::set<std::uint64_t>& tables) {
  for (const std::uint64_t table : tables) {
    const BlockRead read = ReadMetadataBlock(context, table);
    if (!read.buffer) {
      NoteUnreadBlock(context, read.status, table);
      continue;
    }
    CReFSBlockHeader header;
    if (!HasHeader(context, read.buffer->Data(), header)) {
      context.damage.Refused(DamageKind::BlockHeader, table, header.Why());
      continue;
    }
    if (header.ObjectId() == kObjectTableId) return header.BlockNumber();
  }
  return 0;
}

}  // namespace

Status NoteUnreadBlock(const QuickContext& context, Status status, std::uint64_t block) {
  // A shortage of memory is no damage of the volume.
  if (status == kDeviceReadFailed)
    context.damage.Refused(
        DamageKind::BlockUnreadable, block,
        {"metadata block", "block number", "a block the device can read whole", block, 0});
  return status;
}

Status FindObjectTableRoot(const QuickContext& context, std::uint64_t& root) {
  root = 0;
  const BlockRead superblock = ReadMetadataBlock(context, kSuperblockBlock);
  if (!superblock.buffer) return NoteUnreadBlock(context, superblock.status, kSuperblockBlock);
  const ByteView block = superblock.buffer->Data();
  CReFSBlockHeader header;
  if (const FieldRefusal why = ObjectZeroHeaderRefusal(context, block, header); why.IsRefusal())
    return Refuse(context, kSuperblockHeaderInvalid, DamageKind::SuperblockHeader, kSuperblockBlock,
                  why);
  CL0MDBlockHeader body;
  if (!DecodeAt(block, body, CL0MDBlockHeader::kBlockOffset))
    return Refuse(context, kSuperblockBodyInvalid, DamageKind::SuperblockBody, kSuperblockBlock,
                  body.Why());
  const std::uint64_t pair = body.CheckpointsOffset();
  const auto first = block.Read<std::uint64_t>(pair);
  const auto second = block.Read<std::uint64_t>(pair + kSecondCheckpointAt);
  const auto refuseReferences = [&](const FieldRefusal& why) {
    return Refuse(context, kCheckpointReferencesInvalid, DamageKind::CheckpointReferences,
                  kSuperblockBlock, why);
  };
  if (!first || !second)
    return refuseReferences(
        {CL0MDBlockHeader::kStructure, "checkpoints offset", "two block numbers inside the block",
         pair, CL0MDBlockHeader::kBlockOffset + CL0MDBlockHeader::kCheckpointsOffsetAt});
  constexpr char kAtMostBlockCount[] = "at most the volume's block count";
  if (*first > context.BlockCount())
    return refuseReferences(
        {CL0MDBlockHeader::kStructure, "first checkpoint", kAtMostBlockCount, *first, pair});
  if (*second > context.BlockCount())
    return refuseReferences({CL0MDBlockHeader::kStructure, "second checkpoint", kAtMostBlockCount,
                             *second, pair + kSecondCheckpointAt});

  // Either checkpoint alone leads to the tables; one that fails is damage
  // to report, not the end of the walk.
  std::set<std::uint64_t> tables;
  ReadCheckpoint(context, *first, tables);
  ReadCheckpoint(context, *second, tables);
  root = FindObjectTable(context, tables);
  return kOk;
}

Status MetadataWalk::WalkMetadata(bool& stopped) {
  stopped = false;
  progress_.SendProgress(kProgressWalkStarts, context_.BlockCount(), 0);
  const Status status = WalkFromSuperblock(stopped);
  if (status == kOk)
    progress_.SendProgress(kProgressWalkEnds, context_.BlockCount(), context_.BlockCount());
  return status;
}

Status MetadataWalk::WalkFromSuperblock(bool& stopped) {
  std::uint64_t objectTable = 0;
  if (const Status status = FindObjectTableRoot(context_, objectTable); status != kOk)
    return status;
  if (objectTable != 0) context_.queue.Schedule(objectTable, 0);

  for (std::uint64_t visited = 0, next = context_.queue.NextBlock();;) {
    if (next == BlockQueue::kNone) {
      context_.handOver.FlushPending();
      break;
    }
    VisitBlock(next);
    next = context_.queue.NextBlock();
    if (next == BlockQueue::kNone) context_.handOver.FlushParked();
    if (!progress_.ShouldContinue(++visited)) {
      stopped = true;
      break;
    }
    if (next == BlockQueue::kNone) {
      context_.handOver.FlushPending();
      break;
    }
  }
  return kOk;
}

// The view borrows its bytes from the batch or from `alone`, so the caller must keep `alone` alive
// while using it, and must finish before the next call, which may refill the batch.
std::optional<ByteView> MetadataWalk::BlockToVisit(std::uint64_t number, BlockRead& alone) {
  if (batch_.IsEnabled()) {
    if (std::optional<ByteView> batched = batch_.Find(number)) return batched;
    // The block and the ones the queue gives next, read together.
    ahead_.clear();
    ahead_.push_back(number);
    context_.queue.Upcoming(ahead_, batch_.MaxBlocks());
    batch_.Fill(context_.device, context_.sectorsPerBlock, ahead_);
    if (std::optional<ByteView> batched = batch_.Find(number)) return batched;
  }
  // Reached when batching is off or the refill did not yield this block; this single read also
  // supplies the status that explains a failure.
  alone = ReadMetadataBlock(context_, number);
  if (!alone.buffer) return std::nullopt;
  return alone.buffer->Data();
}

void MetadataWalk::VisitBlock(std::uint64_t number) {
  const std::uint32_t deleted = context_.queue.DeletedFlag(number);
  if (!context_.queue.BeginVisit(number, deleted)) return;
  // A block reached only through deleted data may long since hold other
  // data; what fails in it is no damage.
  const bool live = deleted == 0;
  BlockRead alone;
  const std::optional<ByteView> data = BlockToVisit(number, alone);
  if (!data) {
    if (live) NoteUnreadBlock(context_, alone.status, number);
    return;
  }
  CReFSBlockHeader header;
  if (!HasHeader(context_, *data, header)) {
    if (live) context_.damage.Refused(DamageKind::BlockHeader, number, header.Why());
    return;
  }
  // What the block's table fails on is told to the report by the decoder,
  // which knows the field.
  (void)QuickTableDecoder(context_, fileRuns_).DecodeTableBlock(header, *data, deleted);
}

}  // namespace refsdig

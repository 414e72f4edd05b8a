/*
 * Decodes a superblock from one cluster into its two checkpoint addresses and its self-reference.
 * Decode runs from the general to the particular: page header, layout, fixed fields, the places of
 * the list and the self-reference, and last their contents. Each step relies on the ones before
 * it, and the first broken rule ends the decode. Parse keeps that refusal and derives validity
 * from it.
 */
#include "format/v3_superblock.h"

#include "format/block_buffer.h"

namespace refsdig {
namespace {

// A part's refusal, placed in the bytes the whole was decoded from.
FieldRefusal Placed(FieldRefusal why, std::uint64_t base) {
  // A field at 32 of a superblock that begins at 0x1000 is reported at 0x1020.
  why.at += base;
  return why;
}

}  // namespace

FieldRefusal CReFSV3Superblock::Decode(ByteView cluster) {
  if (!cluster.Holds(0, kFixedEnd))
    return Refusal(kStructure, "extent", 0, cluster.size(),
                   "a cluster that holds the fixed fields");
  header_.Expect(V3PageKind::Superblock, 1, cluster_, geometry_.volumeClusters);
  if (!DecodeAt(cluster, header_, 0)) return Placed(header_.Why(), DecodedAt());
  if (!layout_)
    return Refusal(kStructure, "layout", 0, 0, "the volume's version, from its boot sector");
  // Dereferences without a fallback, relying on the kFixedEnd test above; use it only for fields
  // that end before kFixedEnd.
  const auto field = [&](std::size_t at) { return *cluster.Read<std::uint32_t>(at); };
  guidFold_ = field(kGuidAt) ^ field(kGuidAt + 4) ^ field(kGuidAt + 8) ^ field(kGuidAt + 12);
  const std::uint32_t listAt = field(kCheckpointsOffsetAt);
  const std::uint32_t count = field(kCheckpointCountAt);
  selfAt_ = field(kSelfReferenceOffsetAt);
  selfSize_ = field(kSelfReferenceSizeAt);
  // An exact count also bounds the reads of the list and the writes to checkpoints_ below.
  if (count != kCheckpointCount)
    return Refusal(kStructure, "checkpoint count", kCheckpointCountAt, count, "2");
  constexpr std::uint64_t kEntrySize = sizeof(std::uint64_t);
  if (listAt < kFixedEnd || !cluster.Holds(listAt, kEntrySize * count))
    return Refusal(kStructure, "checkpoints offset", kCheckpointsOffsetAt, listAt,
                   "a list after the fixed fields and inside the cluster");
  if (selfAt_ < kFixedEnd || !cluster.Holds(selfAt_, selfSize_))
    return Refusal(kStructure, "self-reference offset", kSelfReferenceOffsetAt, selfAt_,
                   "a reference after the fixed fields and inside the cluster");
  const std::uint64_t listEnd = std::uint64_t{listAt} + kEntrySize * count;
  // Two half-open ranges overlap when each begins before the other ends. A list at 0xC0 with two
  // entries ends at 0xD0, so a self-reference at 0xD0 passes and one at 0xC8 is refused. The sums
  // are 64-bit because both offsets come from the disk and could wrap in 32.
  if (selfAt_ < listEnd && listAt < std::uint64_t{selfAt_} + selfSize_)
    return Refusal(kStructure, "self-reference offset", kSelfReferenceOffsetAt, selfAt_,
                   "a reference clear of the checkpoint list");
  const std::uint32_t extent = CReFSV3PageReference::ExtentAt(cluster.From(selfAt_), *layout_);
  if (selfSize_ != extent)
    return Refusal(kStructure, "self-reference size", kSelfReferenceSizeAt, selfSize_,
                   "the size of a page reference of the volume's version");
  if (!DecodeV3Reference(cluster, selfAt_, *layout_, self_))
    return Placed(self_.Why(), DecodedAt());
  // The same address is stored twice in the cluster; a mismatch means that one of the copies is
  // wrong.
  if (self_.Cluster(0) != header_.SelfCluster(0))
    return Refusal(kStructure, "self-reference", selfAt_, self_.Cluster(0),
                   "the cluster its page header names");
  // Both entries are stored before either is tested, so a refusal over a zero entry still leaves
  // the other in checkpoints_.
  for (std::uint32_t i = 0; i < count; ++i)
    checkpoints_[i] = *cluster.Read<std::uint64_t>(listAt + kEntrySize * i);
  for (std::uint32_t i = 0; i < count; ++i)
    if (checkpoints_[i] == 0)
      return Refusal(kStructure, "checkpoint", listAt + kEntrySize * i, 0,
                     "non-zero: a checkpoint's cluster");
  return {};
}

std::int32_t CReFSV3Superblock::Parse(ByteView bytes) {
  valid_ = 0;
  HoldBytes(bytes, GetSize());
  checkpoints_ = {};
  // Input that is too short leaves an empty refusal and never reaches Decode, so validity has to
  // test the size as well as the refusal.
  refusal_ = bytes.size() < GetSize() ? FieldRefusal{} : Decode(bytes);
  valid_ = bytes.size() >= GetSize() && !refusal_.IsRefusal() ? 1 : 0;
  return valid_;
}

}  // namespace refsdig

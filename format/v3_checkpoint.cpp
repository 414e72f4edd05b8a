/*
 * Decodes a checkpoint cluster into its versions, clocks, 13 root references and the reference to
 * itself. Parse hands the cluster to Decode, which checks the page header first, then picks the
 * layout from the checkpoint's own version, since that layout decides where the root offsets lie
 * and how references are read. Each step returns the refusal that stops the decoding, and Parse
 * keeps it in refusal_ for BrokenRule. Expect must come before Parse, because it supplies the
 * cluster size and the volume's bounds.
 */
#include "format/v3_checkpoint.h"

#include "format/block_buffer.h"

namespace refsdig {
namespace {

constexpr std::uint64_t kOffsetSize = sizeof(std::uint32_t);
constexpr std::uint64_t kListBytes = kOffsetSize * CReFSV3Checkpoint::kRootCount;

// Adds `base` to a refusal's offset, which a nested decoder counts from its own start, so that it
// is reported in the outer bytes.
FieldRefusal Placed(FieldRefusal why, std::uint64_t base) {
  why.at += base;
  return why;
}

}  // namespace

// Inline, the list takes 13 * 4 = 52 bytes from 0x94 and ends at 0xC8. Roots are written as they
// decode, so a refusal midway leaves roots_ and rootAt_ partly overwritten.
FieldRefusal CReFSV3Checkpoint::DecodeRoots(ByteView cluster, std::uint64_t listAt,
                                            const V3Layout& layout) {
  if (listAt < kRootListAt || !cluster.Holds(listAt, kListBytes))
    return Refusal(kStructure, "root list offset", kRootListAt, listAt,
                   "13 offsets after the root count, inside the cluster");
  const std::uint64_t listEnd = listAt + kListBytes;
  for (std::uint32_t i = 0; i < kRootCount; ++i) {
    const std::uint64_t at = listAt + kOffsetSize * i;
    const std::uint32_t rootAt = *cluster.Read<std::uint32_t>(at);
    // A root inside the list would read the offsets as a reference.
    if (rootAt < listEnd && rootAt + std::uint64_t{CReFSV3PageReference::kFixedSize} > listAt)
      return Refusal(kStructure, "root offset", at, rootAt, "a root clear of the root list");
    if (!DecodeV3Reference(cluster, rootAt, layout, roots_[i]))
      return Placed(roots_[i].Why(), DecodedAt());
    rootAt_[i] = rootAt;
  }
  return {};
}

FieldRefusal CReFSV3Checkpoint::DecodeForm(ByteView cluster, RootListForm form,
                                           const V3Layout& layout) {
  if (form == RootListForm::Inline) return DecodeRoots(cluster, kRootListAt, layout);
  return DecodeRoots(cluster, *cluster.Read<std::uint32_t>(kRootListAt), layout);
}

FieldRefusal CReFSV3Checkpoint::Decode(ByteView cluster) {
  // The root list field ends at 0x98 and lies after the other fixed fields, so this one test lets
  // all the fixed reads below be dereferenced.
  if (!cluster.Holds(0, kRootListAt + kOffsetSize))
    return Refusal(kStructure, "extent", 0, cluster.size(), "a cluster that holds the root list");
  header_.Expect(V3PageKind::Checkpoint, 1, cluster_, geometry_.volumeClusters);
  if (!DecodeAt(cluster, header_, 0)) return Placed(header_.Why(), DecodedAt());
  const auto major = *cluster.Read<std::uint16_t>(kMajorVersionAt);
  const auto minor = *cluster.Read<std::uint16_t>(kMinorVersionAt);
  if (major != 3) return Refusal(kStructure, "major version", kMajorVersionAt, major, "3");
  // The field has 16 bits but a version holds 8: without the range test a minor of 257 would
  // narrow to 1 and pass for 3.1.
  const V3Layout* layout =
      minor <= UINT8_MAX ? FindV3Layout({3, static_cast<std::uint8_t>(minor)}) : nullptr;
  if (!layout)
    return Refusal(kStructure, "minor version", kMinorVersionAt, minor,
                   "1 to 14, the versions read");
  version_ = {3, static_cast<std::uint8_t>(minor)};
  clock_ = *cluster.Read<std::uint64_t>(kClockAt);
  allocatorClock_ = *cluster.Read<std::uint64_t>(kAllocatorClockAt);
  const auto count = *cluster.Read<std::uint32_t>(kRootCountAt);
  if (count != kRootCount) return Refusal(kStructure, "root count", kRootCountAt, count, "13");

  if (layout->rootList != RootListForm::EitherForm) {
    form_ = layout->rootList;
    if (const FieldRefusal why = DecodeForm(cluster, form_, *layout); why.IsRefusal()) return why;
  } else {
    // Both forms are tried; the list must be one of them and not both.
    const FieldRefusal indirect = DecodeForm(cluster, RootListForm::Indirect, *layout);
    // Runs second and writes over roots_ and rootAt_, so they already hold the right roots if the
    // inline form is chosen; only the indirect form needs another pass.
    const FieldRefusal inline_ = DecodeForm(cluster, RootListForm::Inline, *layout);
    if (indirect.IsRefusal() && inline_.IsRefusal()) return inline_;
    if (!indirect.IsRefusal() && !inline_.IsRefusal())
      return Refusal(kStructure, "root list offset", kRootListAt,
                     *cluster.Read<std::uint32_t>(kRootListAt),
                     "a list that reads in one form only, inline or through this offset");
    form_ = indirect.IsRefusal() ? RootListForm::Inline : RootListForm::Indirect;
    // The roots of the form that holds, decoded last.
    if (form_ == RootListForm::Indirect) (void)DecodeForm(cluster, form_, *layout);
  }

  selfAt_ = *cluster.Read<std::uint32_t>(kSelfReferenceOffsetAt);
  selfSize_ = *cluster.Read<std::uint32_t>(kSelfReferenceSizeAt);
  if (selfAt_ < kRootListAt + kOffsetSize || !cluster.Holds(selfAt_, selfSize_))
    return Refusal(kStructure, "self-reference offset", kSelfReferenceOffsetAt, selfAt_,
                   "a reference after the fixed fields and inside the cluster");
  // The stored size must equal the extent worked out from the reference itself, as CheckChecksum
  // later relies on selfAt_ and selfSize_.
  if (selfSize_ != CReFSV3PageReference::ExtentAt(cluster.From(selfAt_), *layout))
    return Refusal(kStructure, "self-reference size", kSelfReferenceSizeAt, selfSize_,
                   "the size of a page reference of the checkpoint's version");
  if (!DecodeV3Reference(cluster, selfAt_, *layout, self_)) return Placed(self_.Why(), DecodedAt());
  // The checkpoint names its own cluster twice, in the page header and in this reference, and the
  // two must agree.
  if (self_.Cluster(0) != header_.SelfCluster(0))
    return Refusal(kStructure, "self-reference", selfAt_, self_.Cluster(0),
                   "the cluster its page header names");
  return {};
}

std::int32_t CReFSV3Checkpoint::Parse(ByteView bytes) {
  valid_ = 0;
  HoldBytes(bytes, GetSize());
  // A cluster that is too short leaves refusal_ empty, so the size is tested again below;
  // otherwise it would count as valid.
  refusal_ = bytes.size() < GetSize() ? FieldRefusal{} : Decode(bytes);
  valid_ = bytes.size() >= GetSize() && !refusal_.IsRefusal() ? 1 : 0;
  return valid_;
}

}  // namespace refsdig

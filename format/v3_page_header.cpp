#include "format/v3_page_header.h"

#include <cstring>

namespace refsdig {
namespace {

const char* SignatureOf(V3PageKind kind) {
  switch (kind) {
    case V3PageKind::Superblock: return "SUPB";
    case V3PageKind::Checkpoint: return "CHKP";
    case V3PageKind::TableNode: return "MSB+";
  }
  return "";
}

const char* SignatureRule(V3PageKind kind) {
  switch (kind) {
    case V3PageKind::Superblock: return "\"SUPB\"";
    case V3PageKind::Checkpoint: return "\"CHKP\"";
    case V3PageKind::TableNode: return "\"MSB+\"";
  }
  return "";
}

}  // namespace

std::uint64_t CReFSV3PageHeader::SelfCluster(std::uint32_t slot) const {
  if (slot >= kSelfClusterSlots) return 0;
  return ByteView(bytes_).Read<std::uint64_t>(kSelfClustersAt + 8 * slot).value_or(0);
}

FieldRefusal CReFSV3PageHeader::BrokenRule() const {
  // Signatures are exact: unlike the boot sector's name, no source shows
  // them in another case.
  if (std::memcmp(bytes_.data() + kSignatureAt, SignatureOf(kind_), 4) != 0)
    return Refusal(kStructure, "signature", kSignatureAt,
                   FieldAt<std::uint32_t, kSignatureAt>(bytes_), SignatureRule(kind_));
  // A page names each cluster it lies in: four for a 16 KiB page of 4 KiB
  // clusters (the 3.14 pages in the fixtures), one for a superblock or a
  // checkpoint (the 3.1 ones, whose other three slots are zero). A page
  // that is not where it says it is is another page or none.
  for (std::uint32_t slot = 0; slot < clusters_ && slot < kSelfClusterSlots; ++slot) {
    const std::uint64_t cluster = SelfCluster(slot);
    const std::size_t at = kSelfClustersAt + 8 * slot;
    if (cluster == 0)
      return Refusal(kStructure, "self cluster", at, cluster, "non-zero: a cluster of the page");
    if (slot == 0 && firstCluster_ != 0 && cluster != firstCluster_)
      return Refusal(kStructure, "self cluster", at, cluster, "the cluster the page was read from");
    // Only the superblock's address is physical; the others are virtual
    // and may lie past the volume's end before translation.
    if (volumeClusters_ != 0 && cluster >= volumeClusters_ && kind_ == V3PageKind::Superblock)
      return Refusal(kStructure, "self cluster", at, cluster, "inside the volume");
  }
  return {};
}

std::int32_t CReFSV3PageHeader::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  valid_ = BrokenRule().IsRefusal() ? 0 : 1;
  return valid_;
}

}  // namespace refsdig

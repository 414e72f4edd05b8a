// The ReFS 3.x superblock: one cluster at cluster 30 (copies near the
// volume's end), naming the volume's two checkpoints and itself. Layout:
// libfsrefs documentation (superblock, after the page header) and refsprogs
// layout.h agree; the 3.1 and 3.14 superblocks in the shared fixtures hold
// it. Offsets count from the start of the cluster.
#pragma once

#include <array>
#include <cstdint>

#include "format/struct_base.h"
#include "format/v3_geometry.h"
#include "format/v3_layout.h"
#include "format/v3_page_checksum.h"
#include "format/v3_page_header.h"
#include "format/v3_page_reference.h"

namespace refsdig {

class CReFSV3Superblock final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "3.x superblock";
  static constexpr std::size_t kGuidAt = 0x50;                 // 16 bytes: the volume's GUID
  static constexpr std::size_t kCheckpointsOffsetAt = 0x70;    // u32: the list, after 0x80
  static constexpr std::size_t kCheckpointCountAt = 0x74;      // u32: 2
  static constexpr std::size_t kSelfReferenceOffsetAt = 0x78;  // u32: after 0x80
  static constexpr std::size_t kSelfReferenceSizeAt = 0x7C;    // u32: the reference's extent
  static constexpr std::size_t kFixedEnd = 0x80;
  static constexpr std::uint32_t kCheckpointCount = 2;

  // The cluster the superblock was read from (0: any), the volume's layout
  // and geometry. The superblock is decoded from exactly one cluster.
  void Expect(std::uint64_t cluster, const V3Layout& layout, const V3Geometry& geometry) {
    cluster_ = cluster;
    layout_ = &layout;
    geometry_ = geometry;
  }

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return geometry_.clusterBytes; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] const CReFSV3PageHeader& Header() const { return header_; }
  // Virtual cluster numbers: the checkpoints lie where the container
  // table maps them.
  [[nodiscard]] std::uint64_t Checkpoint(std::uint32_t i) const {
    return i < kCheckpointCount ? checkpoints_[i] : 0;
  }
  // Every 3.x page header's volume signature: the four 32-bit words of the
  // superblock's GUID folded by exclusive or (forefst; both superblocks in
  // the fixtures hold it).
  [[nodiscard]] std::uint32_t VolumeSignatureFromGuid() const { return guidFold_; }
  [[nodiscard]] const CReFSV3PageReference& SelfReference() const { return self_; }
  [[nodiscard]] std::uint32_t SelfReferenceOffset() const { return selfAt_; }
  [[nodiscard]] std::uint32_t SelfReferenceSize() const { return selfSize_; }
  // The cluster's CRC32C (or whatever its self-reference names), against
  // the one its self-reference stores; `cluster` is what Parse was given.
  [[nodiscard]] V3ChecksumCheck CheckChecksum(ByteView cluster) const {
    return CheckSelfChecksum(cluster, selfAt_, selfSize_, self_);
  }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override { return refusal_; }
  void RefuseUnparsed() override {
    valid_ = 0;
    refusal_ = {};
  }
  [[nodiscard]] FieldRefusal Decode(ByteView cluster);

  std::uint64_t cluster_ = 0;
  const V3Layout* layout_ = nullptr;
  V3Geometry geometry_;
  CReFSV3PageHeader header_;
  CReFSV3PageReference self_;
  std::array<std::uint64_t, kCheckpointCount> checkpoints_{};
  std::uint32_t guidFold_ = 0;
  std::uint32_t selfAt_ = 0;
  std::uint32_t selfSize_ = 0;
  FieldRefusal refusal_;
};

}  // namespace refsdig

// A ReFS 3.x checkpoint: one cluster naming the roots of the volume's 13
// global tables (7 in 1.x), with its format version and its clocks. Layout:
// libfsrefs documentation (checkpoint header and 3.x trailer) and refsprogs
// agree up to the root list, whose position moved (v3_layout.h); the 3.1
// checkpoint in the shared fixtures holds the earlier form. Offsets count
// from the start of the cluster.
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

// The roots in the order a checkpoint lists them (libfsrefs documentation;
// forefst gives the same order with the tables' ids, 0xB for the container
// table, which the 3.14 container table page in the fixtures carries).
enum class V3Root : std::uint8_t {
  ObjectTable = 0,
  MediumAllocator = 1,
  ContainerAllocator = 2,
  SchemaTable = 3,
  ParentChild = 4,
  ObjectTableCopy = 5,
  BlockReferenceCount = 6,
  ContainerTable = 7,
  ContainerTableCopy = 8,
  SchemaTableCopy = 9,
  ContainerIndex = 10,
  IntegrityState = 11,
  SmallAllocator = 12,
};

class CReFSV3Checkpoint final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "3.x checkpoint";
  static constexpr std::size_t kMajorVersionAt = 0x54;         // u16: 3
  static constexpr std::size_t kMinorVersionAt = 0x56;         // u16: 1 to 14
  static constexpr std::size_t kSelfReferenceOffsetAt = 0x58;  // u32: after the root list
  static constexpr std::size_t kSelfReferenceSizeAt = 0x5C;    // u32: the reference's extent
  static constexpr std::size_t kClockAt = 0x60;                // u64: the checkpoint clock
  static constexpr std::size_t kAllocatorClockAt = 0x68;       // u64
  static constexpr std::size_t kRootCountAt = 0x90;            // u32: 13
  // Inline: the 13 offsets; indirect: the u32 offset of the 13 offsets.
  static constexpr std::size_t kRootListAt = 0x94;
  static constexpr std::uint32_t kRootCount = 13;

  // The cluster the checkpoint was read from, its virtual number (0: any),
  // and the volume's geometry; the layout comes from the checkpoint's own
  // format version.
  void Expect(std::uint64_t cluster, const V3Geometry& geometry) {
    cluster_ = cluster;
    geometry_ = geometry;
  }

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return geometry_.clusterBytes; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] const CReFSV3PageHeader& Header() const { return header_; }
  [[nodiscard]] ReFSVersion Version() const { return version_; }
  [[nodiscard]] std::uint64_t Clock() const { return clock_; }
  [[nodiscard]] std::uint64_t AllocatorClock() const { return allocatorClock_; }
  // Whether the offsets were found inline or through the offset at 0x94.
  [[nodiscard]] RootListForm ListForm() const { return form_; }
  [[nodiscard]] const CReFSV3PageReference& Root(V3Root root) const {
    return roots_[static_cast<std::size_t>(root)];
  }
  [[nodiscard]] std::uint32_t RootOffset(V3Root root) const {
    return rootAt_[static_cast<std::size_t>(root)];
  }
  [[nodiscard]] const CReFSV3PageReference& SelfReference() const { return self_; }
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
  // The roots through the offsets at `listAt`; why not, when they do not
  // all decode.
  [[nodiscard]] FieldRefusal DecodeRoots(ByteView cluster, std::uint64_t listAt,
                                         const V3Layout& layout);
  [[nodiscard]] FieldRefusal DecodeForm(ByteView cluster, RootListForm form,
                                        const V3Layout& layout);

  std::uint64_t cluster_ = 0;
  V3Geometry geometry_;
  CReFSV3PageHeader header_;
  ReFSVersion version_;
  std::uint64_t clock_ = 0;
  std::uint64_t allocatorClock_ = 0;
  RootListForm form_ = RootListForm::Inline;
  std::array<CReFSV3PageReference, kRootCount> roots_{};
  std::array<std::uint32_t, kRootCount> rootAt_{};
  CReFSV3PageReference self_;
  std::uint32_t selfAt_ = 0;
  std::uint32_t selfSize_ = 0;
  FieldRefusal refusal_;
};

}  // namespace refsdig

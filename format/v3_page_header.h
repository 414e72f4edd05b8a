// The 80-byte header of every ReFS 3.x metadata page: its signature, the
// volume's signature, two clocks, the four clusters the page lies in (its
// own address) and the table it belongs to. Layout: libfsrefs
// documentation (metadata block header, format version 3) and refsprogs
// layout.h agree; the 3.1 and 3.14 pages in the shared fixtures hold it.
#pragma once

#include <array>
#include <cstdint>

#include "format/struct_base.h"

namespace refsdig {

enum class V3PageKind : std::uint8_t { Superblock, Checkpoint, TableNode };

class CReFSV3PageHeader final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "3.x page header";
  static constexpr std::uint32_t kSize = 80;
  static constexpr std::size_t kSignatureAt = 0;         // 4 bytes: "SUPB", "CHKP" or "MSB+"
  static constexpr std::size_t kVolumeSignatureAt = 12;  // u32: one value across a volume
  static constexpr std::size_t kAllocatorClockAt = 16;   // u64: the virtual allocator clock
  static constexpr std::size_t kTreeClockAt = 24;        // u64: the tree update clock
  static constexpr std::size_t kSelfClustersAt = 32;     // 4 × u64: see the rule below
  static constexpr std::size_t kTableIdAt = 72;          // u64: the table's object id
  static constexpr std::uint32_t kSelfClusterSlots = 4;

  // What the page must be: its kind, how many clusters it spans (one for a
  // superblock or checkpoint, the geometry's page for a table node), the
  // first of them when the reader knows where it read the page (0: any),
  // and the volume's cluster count (0: no bound), which bounds the
  // superblock's own, physical, address.
  void Expect(V3PageKind kind, std::uint32_t clusters, std::uint64_t firstCluster,
              std::uint64_t volumeClusters) {
    kind_ = kind;
    clusters_ = clusters;
    firstCluster_ = firstCluster;
    volumeClusters_ = volumeClusters;
  }

  std::int32_t Parse(ByteView bytes) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::uint32_t VolumeSignature() const {
    return FieldAt<std::uint32_t, kVolumeSignatureAt>(bytes_);
  }
  [[nodiscard]] std::uint64_t AllocatorClock() const {
    return FieldAt<std::uint64_t, kAllocatorClockAt>(bytes_);
  }
  [[nodiscard]] std::uint64_t TreeClock() const {
    return FieldAt<std::uint64_t, kTreeClockAt>(bytes_);
  }
  [[nodiscard]] std::uint64_t SelfCluster(std::uint32_t slot) const;
  [[nodiscard]] std::uint64_t TableId() const { return FieldAt<std::uint64_t, kTableIdAt>(bytes_); }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override;

  V3PageKind kind_ = V3PageKind::TableNode;
  std::uint32_t clusters_ = 1;
  std::uint64_t firstCluster_ = 0;
  std::uint64_t volumeClusters_ = 0;
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace refsdig

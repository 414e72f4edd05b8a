// A row of the ReFS 3.x container table: one container (a band of the
// volume) and the first physical cluster it lies at.
// - key: 16 bytes, the container's id then 0x100000000 (the 3.14 page in the
//   shared fixtures, where the key is the value's first 16 bytes);
// - value: 160 bytes with the first cluster at 0x90 and the cluster count
//   at 0x98 (libfsrefs documentation, container record; the 3.14 page). The
//   rows of 64 KiB-cluster tables are 224 bytes with the first cluster at
//   0xD0 (Prade's description as forefst cites it; no such row is at hand):
//   both keep the two fields in their last 16 bytes, which is how they are
//   read here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "format/struct_base.h"

namespace refsdig {

class CReFSV3ContainerRow final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "3.x container row";
  static constexpr std::uint32_t kSize = 160;              // the shorter of the two forms
  static constexpr std::uint32_t kLongSize = 224;          // 64 KiB clusters
  static constexpr std::size_t kIdAt = 0;                  // u64: the key's id
  static constexpr std::size_t kFirstClusterFromEnd = 16;  // u64: the band's first cluster
  static constexpr std::size_t kClusterCountFromEnd = 8;   // u64: the clusters per container
  static constexpr std::uint32_t kKeySize = 16;

  // The container id its key holds, and how many clusters a container has
  // on this volume (from the boot sector).
  void Expect(std::uint64_t keyId, std::uint64_t clustersPerContainer) {
    keyId_ = keyId;
    clustersPerContainer_ = clustersPerContainer;
  }

  // Decoded from exactly the row's value: call Parse with it, not DecodeAt,
  // which would cut the first 160 bytes of a longer one.
  std::int32_t Parse(ByteView value) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] std::uint64_t ContainerId() const { return Field(kIdAt); }
  [[nodiscard]] std::uint64_t FirstCluster() const { return Field(length_ - kFirstClusterFromEnd); }
  [[nodiscard]] std::uint64_t ClusterCount() const { return Field(length_ - kClusterCountFromEnd); }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override;
  [[nodiscard]] std::uint64_t Field(std::size_t at) const;

  std::uint64_t keyId_ = 0;
  std::uint64_t clustersPerContainer_ = 0;
  std::uint32_t length_ = kSize;
  std::array<std::uint8_t, kLongSize> bytes_{};
};

// The container id in a container row's key; none when the key is not 16
// bytes.
[[nodiscard]] std::optional<std::uint64_t> V3ContainerKeyId(ByteView key);

}  // namespace refsdig

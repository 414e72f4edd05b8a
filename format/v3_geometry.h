// The sizes a ReFS 3.x volume's boot sector gives, in the units the 3.x
// decoders and the address translation count in.
#pragma once

#include <cstdint>

namespace refsdig {

// 3.x volumes are formatted with 4 KiB or 64 KiB clusters (libfsrefs
// documentation; both in the shared fixtures' volumes and the issue's).
constexpr std::uint32_t kV3SmallCluster = 4 * 1024;
constexpr std::uint32_t kV3LargeCluster = 64 * 1024;
// Metadata pages are 16 KiB: four clusters of 4 KiB, or one of 64 KiB (the
// 3.14 pages in the shared fixtures name four clusters each). The
// superblock and the checkpoints are one cluster whatever its size: their
// checksums cover one cluster.
constexpr std::uint32_t kV3SmallClusterPage = 16 * 1024;
constexpr std::uint64_t kV3SuperblockCluster = 30;

struct V3Geometry {
  std::uint32_t clusterBytes = kV3SmallCluster;
  std::uint32_t clustersPerPage = kV3SmallClusterPage / kV3SmallCluster;
  std::uint64_t volumeClusters = 0;  // 0: not known, no bound
  // A power of two: 16,384 for 64 MiB containers of 4 KiB clusters.
  std::uint64_t clustersPerContainer = 0;

  [[nodiscard]] constexpr std::uint32_t PageBytes() const { return clusterBytes * clustersPerPage; }
};

// Clusters per metadata page for a cluster size; 0 for sizes 3.x does not
// use.
constexpr std::uint32_t V3ClustersPerPage(std::uint64_t clusterBytes) {
  if (clusterBytes == kV3SmallCluster) return kV3SmallClusterPage / kV3SmallCluster;
  if (clusterBytes == kV3LargeCluster) return 1;
  return 0;
}

}  // namespace refsdig

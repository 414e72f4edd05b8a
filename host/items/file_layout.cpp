/*
 * Walks an item's cluster runs in order and places each right behind the one before it in the
 * file, stopping at the first that would overflow.
 */
#include "host/items/file_layout.h"

#include <limits>

namespace refsdig::host {

FileLayout LayOut(const Item& item, const PartitionGeometry& geometry) {
  FileLayout layout;
  LayOut(item, geometry, layout);
  return layout;
}

void LayOut(const Item& item, const PartitionGeometry& geometry, FileLayout& layout) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  layout.runs.clear();
  layout.covered = 0;
  // A zero cluster size must stop here, since the checks below divide by it.
  if (item.IsDirectory() || geometry.clusterBytes == 0) return;
  std::uint64_t offset = 0;
  for (const ClusterRun& run : item.runs) {
    if (offset >= item.size) break;
    if (run.count > kMax / geometry.clusterBytes) break;
    const std::uint64_t runBytes = run.count * geometry.clusterBytes;
    // With 16384-byte clusters, a run of 2 in a 20000-byte file gives 20000, not 32768.
    const std::uint64_t length = runBytes < item.size - offset ? runBytes : item.size - offset;
    ByteRun placed{offset, length, std::nullopt};
    if (run.first != kSparseRun) {
      if (run.first < 0) break;
      const auto first = static_cast<std::uint64_t>(run.first);
      if (first > kMax / geometry.clusterBytes) break;
      const std::uint64_t within = first * geometry.clusterBytes;
      if (within > kMax - geometry.imageOffset) break;
      placed.imageOffset = geometry.imageOffset + within;
    }
    if (length == 0) continue;
    layout.runs.push_back(placed);
    offset += length;
  }
  // Less than the item's size when the runs ended early or fell short.
  layout.covered = offset;
}

}  // namespace refsdig::host

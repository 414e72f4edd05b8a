/*
 * Translates what a search reports into a PartitionListing. TakeRecord places the record through
 * ImageByteOf, and PlantTree then needs the cluster size set there or by the caller. A place that
 * does not fit becomes offset 0 with cluster size 0.
 */
#include "host/session/record_listing.h"

#include <limits>

#include "host/items/reallocated_runs.h"
#include "host/session/node_store.h"

namespace refsdig::host {

std::optional<std::uint64_t> ImageByteOf(std::uint64_t windowOffset, std::uint64_t sector,
                                         std::uint32_t sectorSize) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Dividing first keeps the product from wrapping before it is compared; sectorSize must not be
  // 0. With 512-byte sectors, sector 2^55 is already refused.
  if (sector > kMax / sectorSize || sector * sectorSize > kMax - windowOffset) return std::nullopt;
  return windowOffset + sector * sectorSize;
}

void TakeRecord(const CReFSSearchedPartitionInfo& record, std::uint64_t windowOffset,
                std::uint32_t sectorSize, PartitionListing& partition) {
  partition.sectorsPerBlock = record.SectorsPerCluster;
  partition.bytesPerSector = sectorSize;
  partition.sizeSectors = record.SizeInSectors;
  partition.blockCount = record.BlockCount;
  partition.score = record.Score;
  partition.sourceFlags = record.SourceFlags;
  partition.adopted = record.Adopted != 0;
  partition.files = record.FoundFiles;
  partition.directories = record.FoundDirectories;
  const std::optional<std::uint64_t> start =
      ImageByteOf(windowOffset, record.FirstSector, sectorSize);
  partition.geometry.imageOffset = start.value_or(0);
  // A partition that cannot be placed places none of its files either.
  partition.geometry.clusterBytes =
      start ? std::uint64_t{record.SectorsPerCluster} * sectorSize : 0;
  // Counted from the image's start, not the window's: window 1048576 and sector 16 of 512 bytes
  // give 1056768 / 512 = 2064. Unplaced, the record's own number stays.
  partition.firstSector = start ? *start / sectorSize : record.FirstSector;
}

std::optional<std::string> FirstLabel(const std::vector<CFileSystemNode*>& roots) {
  for (const CFileSystemNode* root : roots)
    if (std::optional<std::string> label = RootLabel(*root)) return label;
  return std::nullopt;
}

void PlantTree(PartitionListing& partition, ItemList items) {
  // Must run before the items are moved into the tree; the versions are then checked against the
  // tree's items.
  partition.reallocatedFiles = MarkReallocated(items, partition.geometry.clusterBytes);
  partition.tree = FileTree(std::move(items));
  if (partition.versionsKept)
    MarkIntactVersions(partition.versions, partition.tree.Items(), partition.geometry.clusterBytes);
}

}  // namespace refsdig::host

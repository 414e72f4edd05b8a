// What each found directory and file tells about its partition.
#include <algorithm>
#include <bit>
#include <memory>

#include "complete/scan_context.h"
#include "model/refs_file_properties.h"

namespace refsdig {
namespace {

// The partition's block count as a file's run shows it. These are the
// estimates the records report; the division by the sectors per block is
// how partitions are measured here, not a conversion of units.
// A run's start as its properties keep it: a signed block number, where
// a negative one (sparse, or past the signed range) counts as block 0.
std::uint64_t RunEstimate(const BlockRun& run, std::uint64_t sectorsPerBlock) {
  const auto start = static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::bit_cast<std::int64_t>(run.firstBlock), 0));
  const std::uint64_t end = AddBlockCounts(start, run.blockCount);
  return AddBlockCounts(end / sectorsPerBlock, 1);
}

}  // namespace

void AccountNode(const ScanContext& context, bool directory, std::uint64_t blockSectorOffset,
                 const BlockRuns& runs) {
  CReFSSearchedPartitionInfo* partition = context.current.Get();
  if (!partition || context.sectorSize == 0 || partition->SectorsPerCluster == 0) return;
  const std::uint64_t sectorsPerBlock = partition->SectorsPerCluster;
  const std::uint64_t low = AddBlockCounts(blockSectorOffset / context.sectorSize, 1);
  std::uint64_t high = 0;
  if (directory) {
    ++partition->FoundDirectories;
  } else {
    ++partition->FoundFiles;
    for (const BlockRun& run : runs) high = std::max(high, RunEstimate(run, sectorsPerBlock));
  }
  // The partition only grows; its size in sectors must stay the product of
  // its block count and its geometry, so the count stops where that would
  // wrap.
  const std::uint64_t largest = UINT64_MAX / sectorsPerBlock;
  const std::uint64_t blocks = std::min(std::max(low, high), largest);
  if (partition->BlockCount < blocks) {
    partition->BlockCount = blocks;
    partition->SizeInSectors = blocks * sectorsPerBlock;
  }
}

bool PublishNode(const ScanContext& context, std::unique_ptr<CFileNode> node,
                 const VersionPlace& place, ChildBlocks children,
                 std::optional<std::uint64_t> recordValue) {
  CReFSSearchedPartitionInfo* partition = context.current.Get();
  if (!partition) return false;
  if (!context.current.Register(context.store)) return false;
  return context.store.AddFoundNode(std::move(node), partition, place, std::move(children),
                                    recordValue);
}

}  // namespace refsdig

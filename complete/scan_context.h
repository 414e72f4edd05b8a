// What the decoders of one accepted block share with the controller: the
// geometry taken at Start, the partition the block is attributed to, and
// where the results go.
#pragma once

#include <cstdint>
#include <optional>

#include "complete/current_partition.h"
#include "complete/result_store.h"
#include "interface/damage_counts.h"
#include "registry/id_registry.h"
#include "registry/quick_result_cache.h"
#include "table/block_run.h"

namespace refsdig {

struct ScanContext {
  std::uint64_t sectorSize = 0;       // device bytes per sector, as at Start
  std::uint64_t sectorsPerBlock = 0;  // device sectors per 16 KiB block
  CurrentPartition& current;
  ScanResultStore& store;
  DamageSink& damage;
  const QuickResultCache& cache;  // what a quick search saw live
  IdRegistry& ids;
};

// Where an entry lies: its block's place in its partition, in sectors, and
// the entry within the block.
struct EntryPlace {
  std::uint64_t blockSectorOffset;
  std::uint64_t entryPosition;
  std::uint32_t entryLength;
  VersionPlace block;  // where on the device the block was met, as its sightings record it
};

// Counts a directory or a file in the current partition and lets the
// partition grow to what it shows of it: its block's place
// (`blockSectorOffset`), and for a file the end of its furthest run. The
// runs are the ones the file's properties were given, taken before they
// were encoded: reading them back from the properties would decode what
// was just encoded, for every file.
void AccountNode(const ScanContext& context, bool directory, std::uint64_t blockSectorOffset,
                 const BlockRuns& runs = {});
// Registers the current partition if it is a candidate, then gives the node,
// met at `place` with the child extent blocks `children` (and for a file
// the value its record identifies it by), to the store. True when the
// store kept it; it is destroyed otherwise.
bool PublishNode(const ScanContext& context, std::unique_ptr<CFileNode> node,
                 const VersionPlace& place, ChildBlocks children = {},
                 std::optional<std::uint64_t> recordValue = std::nullopt);

}  // namespace refsdig

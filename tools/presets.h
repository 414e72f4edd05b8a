// The ready-made disks: `demo`, a small disk with every kind of item a
// recovery meets, and `bench`, any number of files for timing.
#pragma once

#include <cstdint>

#include "tools/description.h"

namespace refsdig::mkimage {

// `demo`: two volumes, nested folders, deleted and stale data. `bench`:
// `files` files over directories of a thousand, on a disk of `disk_bytes`, or
// the smallest that holds them when 0. Either may sit behind a partition
// table; with none, the same disk as always.
DiskDescription DemoPreset(std::uint64_t seed = 1, PartitionTable table = PartitionTable::kNone);
// `history`: one volume whose files have older versions of every kind
// (renamed, new times or attributes, rewritten to new blocks or in place,
// their blocks later taken by another file) beside files that have none.
DiskDescription HistoryPreset(std::uint64_t seed = 1, PartitionTable table = PartitionTable::kNone);
// A scattered bench volume gets room for the gaps its bands leave.
DiskDescription BenchPreset(std::uint64_t files, std::uint64_t disk_bytes, std::uint64_t seed = 1,
                            std::uint32_t sector_size = 512,
                            PartitionTable table = PartitionTable::kNone,
                            MetadataLayout layout = MetadataLayout::kWalkOrder);

}  // namespace refsdig::mkimage

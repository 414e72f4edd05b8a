// Where a file's bytes lie in the image: its cluster runs turned into byte
// ranges, cut at the file's size. Runs come from disk, so every product and
// sum is checked; a run that cannot be placed ends the layout there.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host/items/item.h"

namespace refsdig::host {

struct PartitionGeometry {
  std::uint64_t imageOffset = 0;   // byte of the image where cluster 0 begins
  std::uint64_t clusterBytes = 0;  // bytes of one run unit (16 KiB blocks)
};

struct ByteRun {
  std::uint64_t fileOffset = 0;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> imageOffset;  // none: sparse, reads as zeros
};

struct FileLayout {
  std::vector<ByteRun> runs;
  std::uint64_t covered = 0;  // bytes from the file's start that the runs place
};

FileLayout LayOut(const Item& item, const PartitionGeometry& geometry);
// The same into `layout`, whose storage is reused: a listing lays out a
// million files without an allocation for each.
void LayOut(const Item& item, const PartitionGeometry& geometry, FileLayout& layout);

}  // namespace refsdig::host

// What a search found in one partition, as the listing formats and recovery
// use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/file_layout.h"
#include "host/file_tree.h"
#include "host/image_source.h"

namespace refsdig::host {

struct PartitionListing {
  int number = 1;                  // 1 upwards, in the order the search ranked them
  std::uint64_t firstSector = 0;   // in the image, in sectors of bytesPerSector
  std::uint64_t sizeSectors = 0;
  std::uint64_t blockCount = 0;
  std::uint32_t bytesPerSector = kDefaultSectorSize;
  std::uint32_t sectorsPerBlock = 32;
  std::optional<std::string> label;
  std::uint64_t score = 0;
  std::uint32_t sourceFlags = 0;
  bool adopted = false;
  std::int64_t files = 0;
  std::int64_t directories = 0;
  std::uint64_t reallocatedFiles = 0;  // deleted files whose blocks a live file now uses
  PartitionGeometry geometry;
  FileTree tree{{}};
};

}  // namespace refsdig::host

// What a search found in one partition, as the listing formats and recovery
// use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/image/image_source.h"
#include "host/items/file_layout.h"
#include "host/items/file_tree.h"
#include "host/items/found_versions.h"

namespace refsdig::host {

struct PartitionListing {
  int number = 1;                 // 1 upwards, in the order the search ranked them
  std::uint64_t firstSector = 0;  // in the image, in sectors of bytesPerSector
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
  // Every version of every item, when the search was asked to keep them.
  bool versionsKept = false;
  VersionMap versions;
};

// The version numbered `number` of item `id`; none when there is no such.
inline const FoundVersion* FindVersion(const PartitionListing& partition, std::int64_t id,
                                       std::uint32_t number) {
  const auto found = partition.versions.find(id);
  if (found == partition.versions.end()) return nullptr;
  for (const FoundVersion& version : found->second.versions)
    if (version.number == number) return &version;
  return nullptr;
}
inline bool HasVersion(const PartitionListing& partition, std::int64_t id, std::uint32_t number) {
  return FindVersion(partition, id, number) != nullptr;
}

// How many versions of item `id` the search kept; 0 when none were kept.
inline std::size_t VersionCount(const PartitionListing& partition, std::int64_t id) {
  const auto found = partition.versions.find(id);
  return found == partition.versions.end() ? 0 : found->second.versions.size();
}

}  // namespace refsdig::host

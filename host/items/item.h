// One directory or file as the host keeps it after a search: the values of
// its node and properties, copied out so that listing and recovery need no
// library object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "refsdig/data_run_list.h"
#include "refsdig/file_node.h"
#include "refsdig/file_properties.h"

namespace refsdig::host {

// A run of 16 KiB clusters counted from the partition start; first -1 is a
// sparse run.
struct ClusterRun {
  std::int64_t first = 0;
  std::uint64_t count = 0;
  bool operator==(const ClusterRun&) const = default;
};

// What is known of an item's life in its partition: seen in the live
// metadata, a remnant of something deleted, or not known because the live
// metadata could not be walked (a search that adopts no volume cannot tell).
enum class ItemState : std::uint8_t { kLive, kDeleted, kUnknown };

// "live", "deleted", "unknown": the word every format uses.
inline const char* StateName(ItemState state) {
  switch (state) {
    case ItemState::kLive: return "live";
    case ItemState::kDeleted: return "deleted";
    case ItemState::kUnknown: break;
  }
  return "unknown";
}

// The interface's values, under the names the tool's code reads them by.
constexpr std::int64_t kRootId = CFileNode::kRootId;
constexpr std::int64_t kSparseRun = kSparseStart;
constexpr std::uint16_t kDirectoryAttribute = kAttributeDirectory;

struct Item {
  std::int64_t id = -1;
  std::int64_t parentId = -1;
  std::string name;  // UTF-8 as the library gave it, hostile
  std::uint64_t size = 0;
  std::uint16_t attributes = 0;
  ItemState state = ItemState::kLive;
  // Clusters of its runs that a live file of the same partition now uses: a
  // deleted file's bytes there are no longer its own.
  std::uint64_t reallocatedClusters = 0;
  // FILETIMEs.
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::uint64_t changed = 0;
  std::uint64_t accessed = 0;
  std::vector<ClusterRun> runs;

  [[nodiscard]] bool IsDirectory() const { return (attributes & kDirectoryAttribute) != 0; }
  [[nodiscard]] bool IsDeleted() const { return state == ItemState::kDeleted; }
  [[nodiscard]] bool IsReallocated() const { return reallocatedClusters != 0; }
};

}  // namespace refsdig::host

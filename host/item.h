// One directory or file as the host keeps it after a search: the values of
// its node and properties, copied out so that listing and recovery need no
// library object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace refsdig::host {

// A run of 16 KiB clusters counted from the partition start; first -1 is a
// sparse run.
struct ClusterRun {
  std::int64_t first = 0;
  std::uint64_t count = 0;
  bool operator==(const ClusterRun&) const = default;
};

constexpr std::int64_t kRootId = 1;
constexpr std::int64_t kSparseRun = -1;
constexpr std::uint16_t kDirectoryAttribute = 0x10;

struct Item {
  std::int64_t id = -1;
  std::int64_t parentId = -1;
  std::string name;  // UTF-8 as the library gave it, hostile
  std::uint64_t size = 0;
  std::uint16_t attributes = 0;
  bool deleted = false;
  // FILETIMEs.
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::uint64_t changed = 0;
  std::uint64_t accessed = 0;
  std::vector<ClusterRun> runs;

  [[nodiscard]] bool IsDirectory() const { return (attributes & kDirectoryAttribute) != 0; }
};

}  // namespace refsdig::host

// A set of node identifiers at one bit each. The registry gives directories
// and files identifiers that count up from two fixed starts, so the sets a
// search keeps of them (handed over, seen, live) are dense runs from those
// starts: a bit per identifier instead of a tree node of 48 bytes. Anything
// outside the runs (identifiers the registry never gave) goes to a tree.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "registry/id_registry.h"

namespace refsdig {

class IdSet {
 public:
  // The starts of the registry's two counts.
  static constexpr auto kDirectoryBase = static_cast<std::int64_t>(IdRegistry::kRootNodeId);
  static constexpr auto kFileBase = static_cast<std::int64_t>(IdRegistry::kFirstFileId);
  static_assert(IdRegistry::kFirstDirectoryId == IdRegistry::kRootNodeId + 1,
                "the root and the directories make one run");
  // Bits a run holds at most (32 MiB of them); identifiers past it go to
  // the tree. The registry counts that far only after as many sightings.
  static constexpr std::uint64_t kMaxRunBits = std::uint64_t{1} << 28;

  // True when `id` was not in the set. Throws std::bad_alloc as the
  // containers do.
  bool Insert(std::int64_t id);
  [[nodiscard]] bool Contains(std::int64_t id) const;
  void Clear();

 private:
  std::vector<bool>* RunFor(std::int64_t id, std::uint64_t& bit);
  [[nodiscard]] const std::vector<bool>* RunFor(std::int64_t id, std::uint64_t& bit) const;

  std::vector<bool> directories_;
  std::vector<bool> files_;
  std::set<std::int64_t> others_;
};

}  // namespace refsdig

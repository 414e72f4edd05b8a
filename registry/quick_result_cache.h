// What the last quick search saw through live metadata, kept for the
// complete search: live nodes and blocks, the names met, and a copy of the
// quick search's record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <type_traits>

#include "registry/block_map.h"
#include "registry/id_set.h"
#include "registry/name_arena.h"
#include "registry/paged_array.h"
#include "registry/partition_record.h"

namespace refsdig {

class QuickResultCache {
 public:
  // Empties everything and destroys the record copy.
  void Reset() noexcept;

  // Nothing when `record` is none. Otherwise the cache has results, and
  // holds its own copy of the record instead of the one before (none when
  // memory for it is short).
  void SetPartitionCopy(const CReFSSearchedPartitionInfo* record) noexcept;
  // A new copy of the cache's record for the caller; none when the cache
  // holds none or memory is short.
  [[nodiscard]] PartitionRecord TakePartitionCopy() const noexcept;
  [[nodiscard]] const CReFSSearchedPartitionInfo* PartitionCopy() const {
    return partitionCopy_.get();
  }

  // Anything seen live gives the cache results. The adders answer false
  // when memory for the entry is short; nothing is recorded then.
  bool AddLiveId(std::uint64_t nodeId) noexcept;
  bool AddLiveBlock(std::uint64_t block) noexcept;
  [[nodiscard]] bool IsLiveId(std::uint64_t nodeId) const {
    return liveIds_.Contains(static_cast<std::int64_t>(nodeId));
  }
  [[nodiscard]] bool IsLiveBlock(std::uint64_t block) const {
    return liveBlocks_.Find(block) != nullptr;
  }

  // The name last met for a node, live or deleted; setting it alone does
  // not give the cache results.
  bool SetNodeName(std::uint64_t nodeId, std::string_view name) noexcept;
  // None when no name was met for the node. The view holds until the next
  // Reset.
  [[nodiscard]] std::optional<std::string_view> FindNodeName(std::uint64_t nodeId) const;

  [[nodiscard]] bool HasResults() const { return hasResults_ != 0; }

 private:
  // A name kept for a node in nameBytes_; none when no name was met.
  using KeptName = const char*;
  // The names of the run the registry counts `nodeId` in, as IdSet has
  // them, with its `index` there; none outside the runs.
  template <class Cache>
  static auto* RunFor(Cache& cache, std::uint64_t nodeId, std::size_t& index) {
    decltype(&cache.fileNames_) run = nullptr;
    const auto id = static_cast<std::int64_t>(nodeId);
    // Each difference is taken only where it cannot overflow.
    if (id >= IdSet::kFileBase) {
      run = &cache.fileNames_;
      index = static_cast<std::size_t>(id - IdSet::kFileBase);
    } else if (id >= IdSet::kDirectoryBase) {
      run = &cache.directoryNames_;
      index = static_cast<std::size_t>(id - IdSet::kDirectoryBase);
    } else {
      return run;
    }
    return index < IdSet::kMaxRunBits ? run : nullptr;
  }

  IdSet liveIds_;  // a bit per identifier the registry gave
  BlockMap liveBlocks_;
  // Names by identifier: dense arrays where the registry gives identifiers
  // out, a map for any other.
  PagedArray<KeptName> directoryNames_;
  PagedArray<KeptName> fileNames_;
  std::map<std::uint64_t, KeptName> otherNames_;
  NameArena nameBytes_;
  PartitionRecord partitionCopy_;
  std::int32_t hasResults_ = 0;
};

// The process-wide cache is made on first use without taking memory, so
// asking for it cannot fail.
static_assert(std::is_nothrow_default_constructible_v<QuickResultCache>);

}  // namespace refsdig

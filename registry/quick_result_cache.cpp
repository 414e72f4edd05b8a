#include "registry/quick_result_cache.h"

#include <new>

namespace refsdig {

void QuickResultCache::Reset() noexcept {
  liveIds_.Clear();
  liveBlocks_.clear();
  nodeNames_.clear();
  partitionCopy_.reset();
  hasResults_ = 0;
}

void QuickResultCache::SetPartitionCopy(const CReFSSearchedPartitionInfo* record) noexcept {
  if (!record) return;
  hasResults_ = 1;
  // Copied before the old copy goes: `record` may be that very copy.
  PartitionRecord copy = CopyRecord(*record);
  partitionCopy_ = std::move(copy);
}

PartitionRecord QuickResultCache::TakePartitionCopy() const noexcept {
  if (!partitionCopy_) return nullptr;
  return CopyRecord(*partitionCopy_);
}

bool QuickResultCache::AddLiveId(std::uint64_t nodeId) noexcept {
  hasResults_ = 1;
  try {
    liveIds_.Insert(static_cast<std::int64_t>(nodeId));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool QuickResultCache::AddLiveBlock(std::uint64_t block) noexcept {
  hasResults_ = 1;
  try {
    liveBlocks_.insert(block);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool QuickResultCache::SetNodeName(std::uint64_t nodeId, std::string_view name) noexcept {
  try {
    // The name is copied before the map is touched, so a failure leaves
    // the map as it was: no empty name stands in for a missing one.
    std::string copy(name);
    nodeNames_.insert_or_assign(nodeId, std::move(copy));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

const std::string* QuickResultCache::FindNodeName(std::uint64_t nodeId) const {
  const auto found = nodeNames_.find(nodeId);
  return found == nodeNames_.end() ? nullptr : &found->second;
}

}  // namespace refsdig

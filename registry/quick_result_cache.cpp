#include "registry/quick_result_cache.h"

#include <new>

namespace refsdig {

void QuickResultCache::Reset() noexcept {
  liveIds_.Clear();
  liveBlocks_.Clear();
  directoryNames_.Clear();
  fileNames_.Clear();
  otherNames_.clear();
  nameBytes_.Clear();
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
    liveBlocks_.Make(block) = 1;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool QuickResultCache::SetNodeName(std::uint64_t nodeId, std::string_view name) noexcept {
  try {
    std::size_t index = 0;
    PagedArray<KeptName>* run = RunFor(*this, nodeId, index);
    if (!run) {
      // The bytes are kept before the map is touched, so a failure leaves
      // the map as it was: no empty name stands in for a missing one.
      const KeptName kept = nameBytes_.Keep(name);
      otherNames_.insert_or_assign(nodeId, kept);
      return true;
    }
    KeptName& slot = run->Make(index);
    // Most sightings of an item repeat its name: it is kept once.
    if (slot && NameArena::View(slot) == name) return true;
    slot = nameBytes_.Keep(name);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::optional<std::string_view> QuickResultCache::FindNodeName(std::uint64_t nodeId) const {
  std::size_t index = 0;
  if (const PagedArray<KeptName>* run = RunFor(*this, nodeId, index)) {
    const KeptName* slot = run->Find(index);
    if (!slot || !*slot) return std::nullopt;
    return NameArena::View(*slot);
  }
  const auto found = otherNames_.find(nodeId);
  if (found == otherNames_.end()) return std::nullopt;
  return NameArena::View(found->second);
}

}  // namespace refsdig

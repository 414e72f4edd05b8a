#include "complete/result_store.h"

#include <new>

namespace refsdig {
namespace {

bool IsDirectory(const CFileNode& node) {
  IFileProperties* properties = node.GetProperties();
  return properties && (properties->GetAttributes() & kAttributeDirectory) != 0;
}

}  // namespace

ScanResultStore::~ScanResultStore() { FreeOwnedNodes(); }

bool ScanResultStore::AddPartition(RootNode& root, PartitionRecord& record) {
  if (!receiver_ || !root || !record) return false;
  CReFSSearchedPartitionInfo* key = record.get();
  // Both containers grow before anything is moved, so a failure leaves
  // the caller owning both.
  auto [at, added] = registeredRoots_.try_emplace(key);
  try {
    partitionsByStart_[key->StartSector] = key;
  } catch (const std::bad_alloc&) {
    if (added) registeredRoots_.erase(at);
    throw;
  }
  at->second = RegisteredPartition{std::move(record), std::move(root), registrations_++};
  return true;
}

CReFSSearchedPartitionInfo* ScanResultStore::FindPartition(std::uint64_t sector,
                                                           std::uint64_t blockNumber,
                                                           std::uint64_t sectorsPerBlock,
                                                           bool confirm) {
  // A block number larger than its own position puts no partition on the
  // device; the subtraction would wrap.
  if (sectorsPerBlock != 0 && blockNumber > sector / sectorsPerBlock) return nullptr;
  const auto found = partitionsByStart_.find(sector - blockNumber * sectorsPerBlock);
  if (found == partitionsByStart_.end()) return nullptr;
  CReFSSearchedPartitionInfo* record = found->second;
  // A partition of another geometry does not claim the block.
  const std::uint64_t ownSectorsPerBlock = record->SectorsPerCluster;
  if (ownSectorsPerBlock != 0 && blockNumber > sector / ownSectorsPerBlock) return nullptr;
  if (record->StartSector != sector - blockNumber * ownSectorsPerBlock) return nullptr;
  if (confirm) record->SourceFlags |= CReFSSearchedPartitionInfo::kConfirmedByBlocks;
  return record;
}

bool ScanResultStore::PublishPartition(CReFSSearchedPartitionInfo* record) {
  const auto registered = registeredRoots_.find(record);
  if (registered == registeredRoots_.end()) return true;
  // Room first: once the host has the root, nothing may fail.
  auto& directories = publishedDirectories_[record];
  auto [published, added] = publishedRoots_.try_emplace(record);
  RegisteredPartition& partition = registered->second;
  CFileSystemNode* root = partition.root.get();
  try {
    directories.insert(root->GetId());
  } catch (const std::bad_alloc&) {
    if (added) publishedRoots_.erase(published);
    throw;
  }
  published->second.order = partition.order;
  published->second.root = root;
  if (!rootHandedOver_) {
    if (receiver_->AddRootNode(root, 0, 0) == 0) {
      directories.erase(root->GetId());
      if (added) publishedRoots_.erase(published);
      return false;
    }
    rootHandedOver_ = true;
    (void)partition.root.release();  // the host's now
  } else {
    // Only the first root of a search goes to the host; the others stay
    // the library's, though their records are the host's from now on.
    published->second.owned = std::move(partition.root);
  }
  (void)partition.record.release();  // the host's, with its nodes
  registeredRoots_.erase(registered);
  return true;
}

bool ScanResultStore::HandOver(CFileNode* node) {
  std::uint64_t out = 0;
  return receiver_->AddNode(node, kReFSKind, &out) != 0;
}

bool ScanResultStore::AddFoundNode(std::unique_ptr<CFileNode> node,
                                   CReFSSearchedPartitionInfo* record) {
  if (!receiver_ || !node || !record) return false;
  if (!PublishPartition(record)) return false;
  const std::int64_t id = node->GetId();
  const std::int64_t parent = node->GetParentId();
  Sightings& seen = sightings_[record][id];
  seen.reserve(seen.size() + 1);  // so that appending below cannot fail

  std::set<std::int64_t>& directories = publishedDirectories_[record];
  // A further sighting, or a first one whose parent has not gone over yet:
  // kept for AssembleTree (each identifier waits once).
  if (!seen.empty()) {
    seen.push_back({node.release(), false});
    return true;
  }
  if (directories.count(parent) == 0) {
    waiting_[record][parent].push_back(id);
    seen.push_back({node.release(), false});
    return true;
  }
  const bool directory = IsDirectory(*node);
  if (directory) directories.insert(id);  // before the host has it: may fail
  if (!HandOver(node.get())) {
    if (directory) directories.erase(id);
    return false;
  }
  seen.push_back({node.release(), true});
  if (directory) {
    const auto& waiting = waiting_[record];
    if (waiting.count(id) != 0) ReleaseWaiting(record, id);
  }
  return true;
}

void ScanResultStore::ReleaseWaiting(CReFSSearchedPartitionInfo* record, std::int64_t directory) {
  // Depth first, children in arrival order, each directory's waiting
  // children right after it; an explicit stack, since the nesting on disk
  // has no depth limit.
  auto& waiting = waiting_[record];
  auto& seen = sightings_[record];
  std::set<std::int64_t>& directories = publishedDirectories_[record];
  std::vector<std::pair<std::int64_t, std::size_t>> stack{{directory, 0}};
  while (!stack.empty()) {
    auto& [parent, next] = stack.back();
    const auto children = waiting.find(parent);
    if (children == waiting.end() || next >= children->second.size()) {
      if (children != waiting.end()) waiting.erase(children);
      stack.pop_back();
      continue;
    }
    const std::int64_t child = children->second[next++];
    const auto sightings = seen.find(child);
    if (sightings == seen.end() || sightings->second.empty()) continue;
    Sighting& first = sightings->second.front();
    if (first.hostOwned) continue;
    const bool isDirectory = IsDirectory(*first.node);
    if (isDirectory) directories.insert(child);
    if (!HandOver(first.node)) {
      if (isDirectory) directories.erase(child);
      continue;
    }
    first.hostOwned = true;
    if (isDirectory && waiting.count(child) != 0) stack.emplace_back(child, 0);
  }
}

void ScanResultStore::SetRunsByBlock(std::uint64_t partitionStart, std::uint64_t block,
                                     BlockRuns runs) {
  runsByBlock_[{partitionStart, block}] = std::move(runs);
}

void ScanResultStore::SetChildrenByBlock(std::uint64_t partitionStart, std::uint64_t block,
                                         ChildBlocks children) {
  childrenByBlock_[{partitionStart, block}] = std::move(children);
}

void ScanResultStore::AppendChildBlocks(const CFileNode* node, const ChildBlocks& blocks) {
  ChildBlocks& kept = childBlocks_[node];
  kept.insert(kept.end(), blocks.begin(), blocks.end());
}

void ScanResultStore::FreeNode(CFileNode* node) {
  // A later node may be made at the same address; it must not inherit
  // this one's child blocks.
  childBlocks_.erase(node);
  DeleteObject(node);
}

void ScanResultStore::FreeOwnedNodes() {
  for (auto& [record, items] : sightings_) {
    for (auto item = items.begin(); item != items.end();) {
      Sightings& list = item->second;
      std::erase_if(list, [this](const Sighting& s) {
        if (s.hostOwned) return false;
        FreeNode(s.node);
        return true;
      });
      item = list.empty() ? items.erase(item) : std::next(item);
    }
  }
  // Nothing waits any more: every waiting node was the library's.
  waiting_.clear();
  for (auto& [record, published] : publishedRoots_) {
    if (published.owned) published.root = nullptr;
    published.owned.reset();
  }
}

void ScanResultStore::StartOver() {
  ReleaseUnpublished();
  sightings_.clear();
  publishedRoots_.clear();
  publishedDirectories_.clear();
  childBlocks_.clear();
  runsByBlock_.clear();
  childrenByBlock_.clear();
  rootHandedOver_ = false;
}

void ScanResultStore::ReleaseUnpublished() {
  registeredRoots_.clear();  // records and roots go with their entries
  partitionsByStart_.clear();
  FreeOwnedNodes();
}

}  // namespace refsdig

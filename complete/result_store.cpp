// The store's one file: registering partitions, taking sightings and
// handing them over parent first, gathering child runs, committing the
// chosen copy of each item and keeping the versions of the others.
#include "complete/result_store.h"

#include <algorithm>
#include <new>
#include <set>

#include "complete/copy_choice.h"
#include "complete/partition_ranking.h"
#include "complete/rename_join.h"
#include "model/data_run_lists.h"
#include "model/refs_file_properties.h"
#include "model/run_blob.h"

namespace refsdig {
namespace {

bool IsDirectory(const CFileNode& node) {
  IFileProperties* properties = node.GetProperties();
  return properties && (properties->GetAttributes() & kAttributeDirectory) != 0;
}

bool IsLive(const CFileNode& node) {
  IFileProperties* properties = node.GetProperties();
  return properties && (properties->IsDeleted() & 1) == 0;
}

}  // namespace

ScanResultStore::~ScanResultStore() { FreeOwnedNodes(); }

bool ScanResultStore::AddPartition(RootNode& root, PartitionRecord& record) {
  if (!receiver_ || !root || !record) return false;
  CReFSSearchedPartitionInfo* key = record.get();
  // Both containers grow before anything is moved, so a failure leaves
  // the caller owning both.
  auto [at, added] = partitions_.try_emplace(key);
  try {
    partitionsByStart_[key->StartSector] = key;
  } catch (const std::bad_alloc&) {
    if (added) partitions_.erase(at);
    throw;
  }
  StoredPartition& partition = at->second;
  partition.record = std::move(record);
  partition.root = std::move(root);
  partition.order = registrations_++;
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

bool ScanResultStore::PublishPartition(StoredPartition& partition) {
  if (!partition.Registered()) return true;
  // Room first: once the host has the root, nothing may fail.
  CFileSystemNode* root = partition.root.get();
  partition.directories.insert(root->GetId());
  if (!rootHandedOver_) {
    if (receiver_->AddRootNode(root, 0, 0) == 0) {
      partition.directories.erase(root->GetId());
      return false;
    }
    rootHandedOver_ = true;
    (void)partition.root.release();  // the host's now
  }
  // Only the first root of a search goes to the host; the others stay
  // the library's, though their records are the host's from now on.
  (void)partition.record.release();  // with its nodes
  partition.published = true;
  return true;
}

bool ScanResultStore::HandOver(CFileNode* node) {
  std::uint64_t out = 0;
  return receiver_->AddNode(node, kReFSKind, &out) != 0;
}

bool ScanResultStore::AddFoundNode(std::unique_ptr<CFileNode> node,
                                   CReFSSearchedPartitionInfo* record, const VersionPlace& place,
                                   ChildBlocks children, std::optional<std::uint64_t> recordValue) {
  if (!receiver_ || !node || !record) return false;
  StoredPartition& partition = partitions_[record];
  if (!PublishPartition(partition)) return false;
  const std::int64_t id = node->GetId();
  const std::int64_t parent = node->GetParentId();
  Items& items = partition.items;
  SightedItem& item = items.FindOrAdd(id);
  std::vector<Sighting>& seen = item.sightings;
  if (seen.empty() && recordValue) {
    item.recordValue = *recordValue;
    item.hasRecordValue = true;
  }
  if (place.InFreeSpace == 0) item.latestListed = std::max(item.latestListed, place.Sequence);
  // Where a sighting was met is of use to its versions only.
  const bool keepPlaces = versions_.Keeping();
  // An old block copied many times over holds the same record each time:
  // one sighting, seen in each place.
  for (Sighting& kept : seen) {
    if (kept.HasChildren(children) && SameRecord(*kept.Node(), *node)) {
      if (keepPlaces) {
        if (!kept.extras) kept.extras = std::make_unique<SightingExtras>();
        kept.extras->places.Add(place);
      }
      return true;
    }
  }
  // Distinct sightings past the cap are counted, not kept, so a disk made
  // to hold endless variants of one item stays bounded.
  if (seen.size() >= kVersionsKeptPerItem) {
    if (item.notKept < UINT32_MAX) ++item.notKept;
    return false;
  }
  Sighting sighting{OwnedNode(std::move(node)), nullptr};
  if (!children.empty() || keepPlaces) {
    sighting.extras = std::make_unique<SightingExtras>();
    sighting.extras->children = std::move(children);
    if (keepPlaces) sighting.extras->places.Add(place);
  }
  seen.reserve(seen.size() + 1);  // so that appending below cannot fail

  std::set<std::int64_t>& directories = partition.directories;
  // A further sighting, or a first one whose parent has not gone over yet:
  // kept for AssembleTree (each identifier waits once).
  if (!seen.empty()) {
    seen.push_back(std::move(sighting));
    return true;
  }
  if (directories.count(parent) == 0) {
    partition.waiting[parent].push_back(id);
    seen.push_back(std::move(sighting));
    return true;
  }
  CFileNode* first = sighting.Node();
  const bool directory = IsDirectory(*first);
  if (directory) directories.insert(id);  // before the host has it: may fail
  if (!HandOver(first)) {
    if (directory) directories.erase(id);
    items.Erase(id);
    return false;
  }
  sighting.node.emplace<HostNodeUntilReset>(std::get<OwnedNode>(sighting.node).release());
  seen.push_back(std::move(sighting));
  if (directory && partition.waiting.count(id) != 0) ReleaseWaiting(partition, id);
  return true;
}

void ScanResultStore::NoteListedFile(const VersionPlace& place, std::uint64_t directoryObject,
                                     std::uint64_t recordValue, std::int64_t id) {
  // What a block's free space holds is older than what it lists: a former
  // name there is the file before a rename, not another file.
  if (place.InFreeSpace != 0) return;
  if (place.DeviceSector != notedBlock_.DeviceSector ||
      place.BlockNumber != notedBlock_.BlockNumber) {
    notedFiles_.clear();
    notedBlock_ = place;
  }
  // A block lists a few hundred file entries at most, each noted once, so
  // the scan stays small.
  for (const ListedFile& listed : notedFiles_) {
    if (listed.directoryObject != directoryObject || listed.recordValue != recordValue) continue;
    if (listed.id == id) return;
    sharedValues_.insert(listed.id);
    sharedValues_.insert(id);
  }
  notedFiles_.push_back({directoryObject, recordValue, id});
}

void ScanResultStore::ReleaseWaiting(StoredPartition& partition, std::int64_t directory) {
  // Depth first, children in arrival order, each directory's waiting
  // children right after it; an explicit stack, since the nesting on disk
  // has no depth limit.
  auto& waiting = partition.waiting;
  Items& seen = partition.items;
  std::set<std::int64_t>& directories = partition.directories;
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
    SightedItem* sighted = seen.Find(child);
    if (!sighted || sighted->sightings.empty()) continue;
    Sighting& first = sighted->sightings.front();
    if (first.HostOwned()) continue;
    CFileNode* node = first.Node();
    const bool isDirectory = IsDirectory(*node);
    if (isDirectory) directories.insert(child);
    if (!HandOver(node)) {
      if (isDirectory) directories.erase(child);
      continue;
    }
    first.node.emplace<HostNodeUntilReset>(std::get<OwnedNode>(first.node).release());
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

void ScanResultStore::FreeOwnedNodes() {
  for (auto& [record, partition] : partitions_) {
    Items& items = partition.items;
    items.ForEach([&items](Items::Entry& entry) {
      std::vector<Sighting>& list = entry.item.sightings;
      std::erase_if(list, [](const Sighting& s) { return !s.HostOwned(); });
      if (list.empty()) items.Erase(entry);
    });
    // Nothing waits any more: every waiting node was the library's.
    partition.waiting.clear();
    // A root that has not gone over stays with its record.
    if (partition.published) partition.root.reset();
  }
}

void ScanResultStore::StartOver() {
  ReleaseUnpublished();
  partitions_.clear();
  versions_.Begin();
  notedBlock_ = {};
  notedFiles_.clear();
  sharedValues_.clear();
  runsByBlock_.clear();
  childrenByBlock_.clear();
  rootHandedOver_ = false;
}

void ScanResultStore::ReleaseUnpublished() {
  // The partitions that never went over, with their records and roots.
  std::erase_if(partitions_, [](const auto& entry) { return entry.second.Registered(); });
  partitionsByStart_.clear();
  FreeOwnedNodes();
}

std::vector<CReFSSearchedPartitionInfo*> ScanResultStore::CollectPartitions() {
  std::vector<PartitionToRank> partitions;
  partitions.reserve(partitions_.size());
  for (const auto& [record, partition] : partitions_)
    if (partition.published) partitions.push_back({record, partition.order});
  return RankPartitions(std::move(partitions));
}

bool ScanResultStore::GatherChildRuns(std::uint64_t partitionStart, const ChildBlocks& children,
                                      BlockRuns& gathered, std::uint64_t& blocks) const {
  // Index blocks refer to each other, and to leaf blocks, by numbers read
  // from disk: each block is followed, and each leaf's runs are taken,
  // once per file, and no deeper than a real tree goes. Without the leaf
  // in the set, K index blocks naming one leaf R times each gave K x R
  // copies of its runs.
  constexpr std::size_t kMaxDepth = 16;
  std::set<std::uint64_t> followed;
  std::vector<std::pair<const ChildBlocks*, std::size_t>> path{{&children, 0}};
  while (!path.empty()) {
    auto& [level, next] = path.back();
    if (next >= level->size()) {
      path.pop_back();
      continue;
    }
    const std::uint64_t child = (*level)[next++];
    if (followed.count(child) != 0) continue;
    if (const auto runs = runsByBlock_.find({partitionStart, child}); runs != runsByBlock_.end()) {
      try {
        gathered.insert(gathered.end(), runs->second.begin(), runs->second.end());
      } catch (const std::bad_alloc&) {
        return false;
      }
      for (const BlockRun& run : runs->second) blocks = AddBlockCounts(blocks, run.blockCount);
      followed.insert(child);
      continue;
    }
    const auto deeper = childrenByBlock_.find({partitionStart, child});
    if (deeper == childrenByBlock_.end() || path.size() >= kMaxDepth) continue;
    if (!followed.insert(child).second) continue;
    path.emplace_back(&deeper->second, 0);
  }
  return true;
}

void ScanResultStore::MergeChildRuns(const CReFSSearchedPartitionInfo& record,
                                     const Sighting& sighting) {
  CFileNode* node = sighting.Node();
  if (!node || !sighting.extras || sighting.extras->children.empty()) return;
  IFileProperties* properties = node->GetProperties();
  if (!properties) return;
  BlockRuns gathered;
  std::uint64_t blocks = 0;
  // No memory: the node keeps its runs.
  if (!GatherChildRuns(record.StartSector, sighting.extras->children, gathered, blocks)) return;
  const std::uint64_t bytesPerBlock =
      std::uint64_t{record.BytesPerSector} * record.SectorsPerCluster;
  if (!RunsCoverSize(blocks, bytesPerBlock, properties->GetSize())) return;
  if (CReFSFileProperties* refs = AsReFSFileProperties(properties))
    refs->Info().Runs = EncodeBlockRuns(gathered);
}

void ScanResultStore::KeepVersions(const CReFSSearchedPartitionInfo& record, std::int64_t id,
                                   const std::vector<Sighting*>& sightings, const Sighting* chosen,
                                   std::uint64_t notKept) {
  KeptItem kept;
  kept.sightingsNotKept = notKept;
  kept.versions.reserve(std::min<std::size_t>(sightings.size(), kVersionsKeptPerItem));
  // One item keeps at most kVersionsKeptPerItem sightings; the names of a
  // join together may bring more. The chosen copy is always kept, the
  // others in order while there is room, and the rest are counted.
  std::size_t others = 0;
  for (const Sighting* sighting : sightings) {
    const bool isChosen = sighting == chosen;
    if (!isChosen && others + 1 >= kVersionsKeptPerItem) {
      ++kept.sightingsNotKept;
      continue;
    }
    std::optional<KeptVersion> version = DescribeVersion(*sighting->Node());
    if (!version) continue;
    if (!isChosen) ++others;
    if (sighting->extras) version->places = sighting->extras->places;
    version->chosen = isChosen;
    kept.versions.push_back(std::move(*version));
  }
  // Child runs merged only now may make two sightings alike.
  FoldAndOrder(kept.versions);
  versions_.Keep(&record, id, std::move(kept));
}

std::vector<std::vector<std::size_t>> ScanResultStore::JoinRenamed(
    const std::vector<Items::Entry*>& items) const {
  // Only the files of one directory can be one file: they are taken
  // directory by directory, so what the join needs at a time is sized by
  // the largest directory, not the partition. A directory is its object
  // whatever it is called: a renamed one is one item already.
  std::vector<std::pair<std::int64_t, std::size_t>> byDirectory;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::vector<Sighting>& sightings = items[i]->item.sightings;
    if (sightings.empty() || IsDirectory(*sightings.front().Node())) continue;
    byDirectory.emplace_back(sightings.front().Node()->GetParentId(), i);
  }
  std::sort(byDirectory.begin(), byDirectory.end());
  std::vector<std::vector<std::size_t>> joins;
  std::vector<RenameCandidate> candidates;
  std::vector<CreationMark> marks;
  struct Dated {
    std::uint64_t creation;
    std::size_t local;
    CReFSFileProperties* properties;
  };
  std::vector<Dated> dated;
  std::vector<std::size_t> joinAt;
  for (std::size_t begin = 0; begin < byDirectory.size();) {
    std::size_t end = begin + 1;
    while (end < byDirectory.size() && byDirectory[end].first == byDirectory[begin].first) ++end;
    if (end - begin < 2) {
      begin = end;
      continue;
    }
    candidates.clear();
    marks.clear();
    dated.clear();
    for (std::size_t at = begin; at < end; ++at) {
      const std::size_t local = at - begin;
      const Items::Entry& entry = *items[byDirectory[at].second];
      const std::int64_t id = entry.id;
      const SightedItem& item = entry.item;
      RenameCandidate& candidate = candidates.emplace_back();
      for (const Sighting& sighting : item.sightings)
        candidate.live = candidate.live || IsLive(*sighting.Node());
      if (item.hasRecordValue && sharedValues_.count(id) == 0)
        candidate.recordValue = item.recordValue;
      for (const Sighting& sighting : item.sightings) {
        CReFSFileProperties* properties = AsReFSFileProperties(sighting.Node()->GetProperties());
        if (!properties || properties->Info().CreationTime == 0) continue;
        // A live file's stale copies are sightings only while versions are
        // kept; its live ones alone speak for it, so that what is joined
        // does not depend on that.
        if (candidate.live && (properties->IsDeleted() & 1) != 0) continue;
        dated.push_back({properties->Info().CreationTime, local, properties});
      }
    }
    // Runs are decoded only where two sightings share a creation time,
    // which few do: decoding every file's would cost the whole partition
    // a run list each.
    std::sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) {
      return std::pair(a.creation, a.local) < std::pair(b.creation, b.local);
    });
    for (std::size_t first = 0; first < dated.size();) {
      std::size_t last = first + 1;
      while (last < dated.size() && dated[last].creation == dated[first].creation) ++last;
      if (dated[first].local == dated[last - 1].local) {
        first = last;
        continue;
      }
      for (std::size_t at = first; at < last; ++at) {
        std::unique_ptr<IDataRunList> runs(dated[at].properties->CreateDataRunList());
        const DataRun* run = runs ? runs->FirstRun() : nullptr;
        if (!run || runs->AtEnd() || run->Start < 0 || run->Length == 0) continue;
        marks.push_back({dated[at].creation, run->Start, run->Length, dated[at].local});
      }
      first = last;
    }
    const std::vector<std::size_t> joined = JoinRenamedFiles(candidates, marks);
    // Each candidate's lowest is no later than itself, and a directory's
    // files are in index order: each join comes out in ascending order.
    joinAt.assign(joined.size(), SIZE_MAX);
    for (std::size_t local = 0; local < joined.size(); ++local) {
      const std::size_t lowest = joined[local];
      if (lowest == local) continue;
      if (joinAt[lowest] == SIZE_MAX) {
        joinAt[lowest] = joins.size();
        joins.push_back({byDirectory[begin + lowest].second});
      }
      joins[joinAt[lowest]].push_back(byDirectory[begin + local].second);
    }
    begin = end;
  }
  return joins;
}

CReFSSearchedPartitionInfo* ScanResultStore::AssemblablePartition(
    const CSearchedPartitionInfo* record) const {
  // Matched by address among the store's own records, so a host's pointer
  // of any class is never cast.
  for (const auto& [stored, partition] : partitions_) {
    if (static_cast<const CSearchedPartitionInfo*>(stored) != record) continue;
    return partition.published ? stored : nullptr;
  }
  return nullptr;
}

void ScanResultStore::AssembleTree(CReFSSearchedPartitionInfo& record,
                                   const QuickResultCache& cache) {
  const auto found = partitions_.find(&record);
  if (found == partitions_.end() || !receiver_) return;
  Items& items = found->second.items;
  // Child runs first: they may give a file the first run its former name
  // is told by.
  items.ForEach([&](const Items::Entry& entry) {
    for (const Sighting& sighting : entry.item.sightings) MergeChildRuns(record, sighting);
  });
  const std::vector<Items::Entry*> order = items.InIdOrder();
  const std::vector<std::vector<std::size_t>> joins = JoinRenamed(order);
  // Which join each item is in, where there are any.
  constexpr std::size_t kAlone = SIZE_MAX;
  std::vector<std::size_t> joinOf;
  if (!joins.empty()) {
    joinOf.assign(order.size(), kAlone);
    for (std::size_t join = 0; join < joins.size(); ++join)
      for (const std::size_t at : joins[join]) joinOf[at] = join;
  }
  std::vector<std::size_t> members;
  std::vector<Sighting*> group;
  for (std::size_t first = 0; first < order.size(); ++first) {
    // An item with the other names it is joined with, in order; those are
    // settled with the first.
    members.assign(1, first);
    if (!joinOf.empty() && joinOf[first] != kAlone) {
      const std::vector<std::size_t>& join = joins[joinOf[first]];
      if (join.front() != first) continue;
      members = join;
    }
    group.clear();
    std::uint64_t notKept = 0;
    Sighting* best = nullptr;
    std::uint64_t bestListed = 0;
    for (const std::size_t at : members) {
      SightedItem& item = order[at]->item;
      notKept += item.notKept;
      Sighting* own = nullptr;
      for (Sighting& sighting : item.sightings) {
        group.push_back(&sighting);
        // Any copy is better than none: an item seen once (nearly every
        // one) is settled without looking into its node.
        if (own ? IsBetterCopy(own->Node(), sighting.Node(), cache) : sighting.Node() != nullptr)
          own = &sighting;
      }
      // Between the names of one file: the live one, else the one its
      // directory's blocks listed last. Larger or not, an older name is
      // not what the file is called.
      if (!own || (best && (IsLive(*best->Node()) ||
                            (!IsLive(*own->Node()) && item.latestListed <= bestListed))))
        continue;
      best = own;
      bestListed = item.latestListed;
    }
    if (!best) continue;
    CFileNode* node = best->Node();
    // Before the commit: from then on the chosen node is the host's to
    // change.
    if (versions_.Keeping()) KeepVersions(record, node->GetId(), group, best, notKept);
    if (!best->HostOwned()) (void)std::get<OwnedNode>(best->node).release();
    best->node.emplace<HostNodeUntilReset>(node);
    node->ClearLinks();
    receiver_->CommitNode(node, &record);
    // The item is settled: the copies not chosen are of no further use, and
    // an assembly called again commits nothing new (it used to commit the
    // next best copy of every item seen more than once). A former name goes
    // with it: it is a version of this item, not an item of its own.
    for (const std::size_t at : members) items.Erase(*order[at]);
  }
}

}  // namespace refsdig

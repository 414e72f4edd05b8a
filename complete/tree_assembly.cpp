// Choosing, for each directory and file, the one sighting the host keeps,
// with the runs its child extent blocks give it.
#include <memory>
#include <set>
#include <vector>

#include "complete/result_store.h"
#include "model/data_run_lists.h"
#include "model/refs_file_properties.h"
#include "model/run_blob.h"

namespace refsdig {
namespace {

bool HasRuns(IFileProperties& properties) {
  return std::unique_ptr<IDataRunList>(properties.CreateDataRunList()) != nullptr;
}

std::uint64_t ModificationTime(IFileProperties& properties) {
  std::uint64_t time = 0;
  properties.GetModificationTime(&time);
  return time;
}

// True when `name` differs from the name the quick search met for `id`.
bool DiffersFromLiveName(const QuickResultCache& cache, std::int64_t id,
                         IFileProperties& properties) {
  const std::string* known = cache.FindNodeName(static_cast<std::uint64_t>(id));
  if (!known) return false;
  const char* name = properties.GetName();
  return *known != (name ? name : "");
}

bool HasLiveName(const QuickResultCache& cache, std::int64_t id, IFileProperties& properties) {
  return cache.FindNodeName(static_cast<std::uint64_t>(id)) == nullptr ||
         !DiffersFromLiveName(cache, id, properties);
}

}  // namespace

bool IsBetterCopy(CFileNode* best, CFileNode* candidate, const QuickResultCache& cache) {
  if (!candidate) return false;
  IFileProperties* c = candidate->GetProperties();
  // A live sighting always wins, so the last live one in arrival order is
  // chosen.
  if (c && (c->IsDeleted() & 1) == 0) return true;
  if (!best) return true;
  IFileProperties* b = best->GetProperties();
  if (!b && c) return true;
  if (!b || !c) return false;
  const bool candidateHasRuns = HasRuns(*c);
  if (!HasRuns(*b) && candidateHasRuns) return true;
  if (static_cast<std::int64_t>(c->GetSize()) > static_cast<std::int64_t>(b->GetSize())) return true;
  if (HasLiveName(cache, candidate->GetId(), *c) && DiffersFromLiveName(cache, best->GetId(), *b))
    return true;
  if (!AsReFSFileProperties(b) || !AsReFSFileProperties(c)) return false;
  return ModificationTime(*c) > ModificationTime(*b) && candidateHasRuns;
}

bool ScanResultStore::GatherChildRuns(std::uint64_t partitionStart, const ChildBlocks& children,
                                      CReFSDataRunList& list, std::uint64_t& blocks) const {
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
      for (const BlockRun& run : runs->second) {
        if (!list.AppendRun(DataRun{static_cast<std::int64_t>(run.firstBlock), run.blockCount}))
          return false;
        blocks = AddBlockCounts(blocks, run.blockCount);
      }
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

void ScanResultStore::MergeChildRuns(const CReFSSearchedPartitionInfo& record, CFileNode* node) {
  if (!node) return;
  const auto children = childBlocks_.find(node);
  if (children == childBlocks_.end()) return;
  IFileProperties* properties = node->GetProperties();
  if (!properties) return;
  CReFSDataRunList list;
  std::uint64_t blocks = 0;
  // No memory: the node keeps its runs.
  if (!GatherChildRuns(record.StartSector, children->second, list, blocks)) return;
  const std::uint64_t bytesPerBlock =
      std::uint64_t{record.BytesPerSector} * record.SectorsPerCluster;
  if (!RunsCoverSize(blocks, bytesPerBlock, properties->GetSize())) return;
  if (CReFSFileProperties* refs = AsReFSFileProperties(properties))
    refs->Info().Runs = EncodeRunBlob(&list);
}

CReFSSearchedPartitionInfo* ScanResultStore::AssemblablePartition(
    const CSearchedPartitionInfo* record) const {
  // Matched by address among the store's own records, so a host's pointer
  // of any class is never cast.
  for (const auto& [published, root] : publishedRoots_) {
    if (static_cast<const CSearchedPartitionInfo*>(published) != record) continue;
    return sightings_.count(published) != 0 ? published : nullptr;
  }
  return nullptr;
}

void ScanResultStore::AssembleTree(CReFSSearchedPartitionInfo& record,
                                   const QuickResultCache& cache) {
  const auto items = sightings_.find(&record);
  if (items == sightings_.end() || !receiver_) return;
  for (auto item = items->second.begin(); item != items->second.end();) {
    Sightings& list = item->second;
    std::size_t best = list.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
      MergeChildRuns(record, list[i].node);
      if (IsBetterCopy(best < list.size() ? list[best].node : nullptr, list[i].node, cache)) best = i;
    }
    if (best == list.size()) {
      ++item;
      continue;
    }
    CFileNode* chosen = list[best].node;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(best));
    // The host owns it from here; its child blocks are of no further use.
    childBlocks_.erase(chosen);
    chosen->ClearLinks();
    receiver_->CommitNode(chosen, &record);
    // The item is settled: the copies not chosen are of no further use, and
    // an assembly called again commits nothing new (it used to commit the
    // next best copy of every item seen more than once).
    for (const Sighting& other : list)
      if (!other.hostOwned) FreeNode(other.node);
    item = items->second.erase(item);
  }
}

}  // namespace refsdig

// Everything the complete search found: partitions filed by where they
// begin, every sighting of every directory and file, which of them the host
// has seen, and the extents of child blocks waiting for their files. It
// decides what goes to the host when: a node as soon as its parent
// directory has gone over, the best copy of each item when trees are built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "complete/file_extents.h"
#include "model/data_run_lists.h"
#include "model/file_node.h"
#include "table/block_run.h"
#include "refsdig/node_receiver.h"
#include "refsdig/partition_info.h"
#include "registry/partition_record.h"
#include "registry/quick_result_cache.h"

namespace refsdig {

using RootNode = std::unique_ptr<CFileSystemNode>;

class ScanResultStore {
 public:
  ScanResultStore() = default;
  ScanResultStore(const ScanResultStore&) = delete;
  ScanResultStore& operator=(const ScanResultStore&) = delete;
  // Frees what the library still owns; nothing the host has taken.
  ~ScanResultStore();

  void SetReceiver(INodeReceiver* receiver) { receiver_ = receiver; }

  // Registers `record` with its root: true, and both are the store's until
  // the root goes over. False without receiver, root or record; both then
  // stay with the caller.
  bool AddPartition(RootNode& root, PartitionRecord& record);

  // The registered partition that a block numbered `blockNumber` at device
  // sector `sector` belongs to, by where that puts the partition's start
  // and by the partition's own geometry; none otherwise. `confirm` marks
  // the partition as confirmed by a metadata block.
  CReFSSearchedPartitionInfo* FindPartition(std::uint64_t sector, std::uint64_t blockNumber,
                                            std::uint64_t sectorsPerBlock, bool confirm);

  // A directory or file node found in `record`. True when the store keeps
  // it: handed over, waiting for its parent, or a further sighting. False
  // when it was refused; it is destroyed then.
  bool AddFoundNode(std::unique_ptr<CFileNode> node, CReFSSearchedPartitionInfo* record);

  // The partitions whose root went over, ranked, each with its Score.
  std::vector<CReFSSearchedPartitionInfo*> CollectPartitions();
  // The store's own record behind a host's pointer, when its root went over
  // and it holds nodes; none otherwise.
  CReFSSearchedPartitionInfo* AssemblablePartition(const CSearchedPartitionInfo* record) const;
  // Commits the best sighting of every item of `record` to the host, once:
  // the other sightings of a committed item are freed, and a repeated call
  // commits only items an earlier one could not. `cache` gives the names
  // a quick search met, which tell a renamed copy from the current one.
  void AssembleTree(CReFSSearchedPartitionInfo& record, const QuickResultCache& cache);

  // The extent records found in block `block` of the partition beginning
  // at `partitionStart`; replaces what an earlier decode of it stored.
  void SetRunsByBlock(std::uint64_t partitionStart, std::uint64_t block, BlockRuns runs);
  // The child extent blocks an index block of a deeper extent tree refers
  // to; replaces what an earlier decode of it stored.
  void SetChildrenByBlock(std::uint64_t partitionStart, std::uint64_t block, ChildBlocks children);
  // The child extent blocks of a file node the store keeps.
  void AppendChildBlocks(const CFileNode* node, const ChildBlocks& blocks);

  // Begins a new search: destroys the partitions that never went over and
  // the nodes nobody took, and forgets the rest, which is the host's; the
  // next partition published gives the host its root again.
  void StartOver();
  // Destroys the partitions that never went over, with their roots, and
  // frees every node the library still owns.
  void ReleaseUnpublished();

 private:
  struct Sighting {
    CFileNode* node;
    bool hostOwned;  // taken by AddNode: never freed here
  };
  using Sightings = std::vector<Sighting>;
  struct RegisteredPartition {
    PartitionRecord record;
    RootNode root;
    std::uint64_t order;
  };
  struct PublishedPartition {
    CFileSystemNode* root;
    RootNode owned;  // the root when the host was never given it
    std::uint64_t order;
  };
  // Extents are filed by the partition's start and the block number: the
  // same block number means another block in another volume.
  using BlockKey = std::pair<std::uint64_t, std::uint64_t>;

  bool PublishPartition(CReFSSearchedPartitionInfo* record);
  bool HandOver(CFileNode* node);
  void ReleaseWaiting(CReFSSearchedPartitionInfo* record, std::int64_t directory);
  void MergeChildRuns(const CReFSSearchedPartitionInfo& record, CFileNode* node);
  // The runs below `children`, in file order: a leaf block's own, an index
  // block's children's in turn. False when memory ran out.
  bool GatherChildRuns(std::uint64_t partitionStart, const ChildBlocks& children,
                       CReFSDataRunList& list, std::uint64_t& blocks) const;
  void FreeOwnedNodes();
  void FreeNode(CFileNode* node);

  INodeReceiver* receiver_ = nullptr;  // the host's
  std::map<CReFSSearchedPartitionInfo*, std::set<std::int64_t>> publishedDirectories_;
  std::map<CReFSSearchedPartitionInfo*, std::map<std::int64_t, Sightings>> sightings_;
  std::map<CReFSSearchedPartitionInfo*, std::map<std::int64_t, std::vector<std::int64_t>>> waiting_;
  std::map<CReFSSearchedPartitionInfo*, PublishedPartition> publishedRoots_;
  std::map<CReFSSearchedPartitionInfo*, RegisteredPartition> registeredRoots_;
  std::map<std::uint64_t, CReFSSearchedPartitionInfo*> partitionsByStart_;
  std::map<const CFileNode*, ChildBlocks> childBlocks_;
  std::map<BlockKey, BlockRuns> runsByBlock_;
  std::map<BlockKey, ChildBlocks> childrenByBlock_;
  bool rootHandedOver_ = false;
  std::uint64_t registrations_ = 0;
};

// True when `candidate` should replace `best` as an item's chosen copy.
bool IsBetterCopy(CFileNode* best, CFileNode* candidate, const QuickResultCache& cache);

}  // namespace refsdig

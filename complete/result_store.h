// Everything the complete search found: partitions filed by where they
// begin, every sighting of every directory and file, which of them the host
// has seen, and the extents of child blocks waiting for their files. It
// decides what goes to the host when: a node as soon as its parent
// directory has gone over, the best copy of each item when trees are built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "complete/committed_versions.h"
#include "complete/file_extents.h"
#include "complete/item_table.h"
#include "model/data_run_lists.h"
#include "model/node_makers.h"
#include "refsdig/node_receiver.h"
#include "refsdig/partition_info.h"
#include "registry/partition_record.h"
#include "registry/quick_result_cache.h"
#include "table/block_run.h"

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

  // A directory or file node found in `record`, in the block at `place`,
  // with the child extent blocks its record points to. True when the store
  // keeps it: handed over, waiting for its parent, a further sighting, or
  // an exact copy of one kept (only its place is added). False when it was
  // refused, or when the item already has kVersionsKeptPerItem distinct
  // sightings (it is counted then); it is destroyed either way.
  // `recordValue` is the value a file's record identifies it by in its
  // directory, which tells the file under a former name.
  bool AddFoundNode(std::unique_ptr<CFileNode> node, CReFSSearchedPartitionInfo* record,
                    const VersionPlace& place = {}, ChildBlocks children = {},
                    std::optional<std::uint64_t> recordValue = std::nullopt);
  // A file entry the key index of the block at `place` lists (remnants in
  // its free space are passed over), whether or not it becomes a sighting:
  // a block that lists one record value of a directory under two names
  // shows that the value does not tell that directory's files apart.
  void NoteListedFile(const VersionPlace& place, std::uint64_t directoryObject,
                      std::uint64_t recordValue, std::int64_t id);

  // The partitions whose root went over, ranked, each with its Score.
  std::vector<CReFSSearchedPartitionInfo*> CollectPartitions();
  // The store's own record behind a host's pointer, when its root went over
  // and it holds nodes; none otherwise.
  CReFSSearchedPartitionInfo* AssemblablePartition(const CSearchedPartitionInfo* record) const;
  // Commits the best sighting of every item of `record` to the host, once:
  // the other sightings of a committed item are freed, and a repeated call
  // commits only items an earlier one could not. `cache` gives the names
  // a quick search met, which tell a renamed copy from the current one.
  // Files the old copies show under a former name are joined to the file
  // first (see rename_join.h): one item, committed once. When versions are
  // kept, every sighting of a committed item is kept as one of its
  // versions.
  void AssembleTree(CReFSSearchedPartitionInfo& record, const QuickResultCache& cache);
  VersionArchive& Versions() { return versions_; }

  // The extent records found in block `block` of the partition beginning
  // at `partitionStart`; replaces what an earlier decode of it stored.
  void SetRunsByBlock(std::uint64_t partitionStart, std::uint64_t block, BlockRuns runs);
  // The child extent blocks an index block of a deeper extent tree refers
  // to; replaces what an earlier decode of it stored.
  void SetChildrenByBlock(std::uint64_t partitionStart, std::uint64_t block, ChildBlocks children);
  // Begins a new search: destroys the partitions that never went over and
  // the nodes nobody took, and forgets the rest, which is the host's; the
  // next partition published gives the host its root again.
  void StartOver();
  // Destroys the partitions that never went over, with their roots, and
  // frees every node the library still owns.
  void ReleaseUnpublished();

 private:
  // A node the host took through AddNode: the host owns it, and promises
  // to keep it readable until the search's Reset, so the store still
  // compares it with later sightings when trees are built. Never freed
  // here.
  class HostNodeUntilReset {
   public:
    explicit HostNodeUntilReset(CFileNode* node) : node_(node) {}
    [[nodiscard]] CFileNode* get() const { return node_; }

   private:
    CFileNode* node_;
  };
  using OwnedNode = std::unique_ptr<CFileNode>;  // the library's until committed
  // What only some sightings carry: the child extent blocks a record
  // points to, and, when versions are kept, where it was met. Apart from
  // the sighting, so that the many without either cost a pointer.
  struct SightingExtras {
    ChildBlocks children;
    SightingPlaces places;
  };
  struct Sighting {
    std::variant<OwnedNode, HostNodeUntilReset> node;
    std::unique_ptr<SightingExtras> extras;

    [[nodiscard]] CFileNode* Node() const {
      return std::visit([](const auto& held) { return held.get(); }, node);
    }
    [[nodiscard]] bool HostOwned() const {
      return std::holds_alternative<HostNodeUntilReset>(node);
    }
    [[nodiscard]] bool HasChildren(const ChildBlocks& children) const {
      return extras ? extras->children == children : children.empty();
    }
  };
  struct SightedItem {
    std::vector<Sighting> sightings;
    std::uint64_t recordValue = 0;  // a file's, shared by all its sightings
    // The latest sequence of a block that listed it (remnants in free space
    // are older than their block): which of a file's names is its last.
    std::uint64_t latestListed = 0;
    std::uint32_t notKept = 0;  // distinct sightings past the cap, up to UINT32_MAX
    bool hasRecordValue = false;
  };
  // A file entry of the block being noted, by its directory and value.
  struct ListedFile {
    std::uint64_t directoryObject;
    std::uint64_t recordValue;
    std::int64_t id;
  };
  using Items = ItemTable<SightedItem>;
  // All the store holds of one partition. Registered, its record and root
  // are the store's; once the root has gone over, the record is the host's,
  // and the root too unless another partition's went first.
  struct StoredPartition {
    PartitionRecord record;   // until the root goes over
    RootNode root;            // until it goes over, or for good when the host never gets it
    std::uint64_t order = 0;  // of registration: ties in the ranking end by it
    bool published = false;
    std::set<std::int64_t> directories;  // gone over: their children go at once
    Items items;
    // The first sightings whose parent has not gone over, by parent, in
    // arrival order.
    std::map<std::int64_t, std::vector<std::int64_t>> waiting;

    [[nodiscard]] bool Registered() const { return record != nullptr; }
  };
  // Extents are filed by the partition's start and the block number: the
  // same block number means another block in another volume.
  using BlockKey = std::pair<std::uint64_t, std::uint64_t>;

  bool PublishPartition(StoredPartition& partition);
  bool HandOver(CFileNode* node);
  void ReleaseWaiting(StoredPartition& partition, std::int64_t directory);
  void MergeChildRuns(const CReFSSearchedPartitionInfo& record, const Sighting& sighting);
  // The files among `items` (a partition's, in identifier order) that are
  // one file under several names: each join of two or more, by index into
  // `items`, in ascending order.
  [[nodiscard]] std::vector<std::vector<std::size_t>> JoinRenamed(
      const std::vector<Items::Entry*>& items) const;
  void KeepVersions(const CReFSSearchedPartitionInfo& record, std::int64_t id,
                    const std::vector<Sighting*>& sightings, const Sighting* chosen,
                    std::uint64_t notKept);
  // The runs below `children`, in file order: a leaf block's own, an index
  // block's children's in turn, added to `gathered` and their blocks to
  // `blocks`. False when memory ran out.
  bool GatherChildRuns(std::uint64_t partitionStart, const ChildBlocks& children,
                       BlockRuns& gathered, std::uint64_t& blocks) const;
  void FreeOwnedNodes();

  INodeReceiver* receiver_ = nullptr;  // the host's
  std::map<CReFSSearchedPartitionInfo*, StoredPartition> partitions_;
  std::map<std::uint64_t, CReFSSearchedPartitionInfo*> partitionsByStart_;
  std::map<BlockKey, BlockRuns> runsByBlock_;
  std::map<BlockKey, ChildBlocks> childrenByBlock_;
  VersionArchive versions_;
  // The files of the block last noted, and the files whose value a block
  // listed under another name as well (of any partition: that only keeps
  // more apart).
  VersionPlace notedBlock_{};
  std::vector<ListedFile> notedFiles_;
  std::set<std::int64_t> sharedValues_;
  bool rootHandedOver_ = false;
  std::uint64_t registrations_ = 0;
};

}  // namespace refsdig

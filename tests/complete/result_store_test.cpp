#include <gtest/gtest.h>

#include "complete/copy_choice.h"
#include "complete/result_store.h"
#include "model/root_node.h"
#include "registry/quick_result_cache.h"
#include "tests/complete/node_fixture.h"
#include "tests/complete/taking_receiver.h"

namespace refsdig {
namespace {

using test::MakeNode;
using test::NodeFields;

constexpr std::int64_t kRoot = 1;
constexpr std::int64_t kFileA = 0x60000001;
constexpr std::int64_t kFileB = 0x60000002;

class ScanResultStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store.SetReceiver(&receiver); }
  void TearDown() override { store.ReleaseUnpublished(); }

  CReFSSearchedPartitionInfo* Register(std::uint64_t start) {
    PartitionRecord record = test::MakePartition(start);
    RootNode root = CreateRootNode(*record);
    CReFSSearchedPartitionInfo* kept = record.get();
    EXPECT_TRUE(store.AddPartition(root, record));
    return kept;
  }
  bool Add(const NodeFields& fields, CReFSSearchedPartitionInfo* record) {
    return store.AddFoundNode(MakeNode(fields), record);
  }
  // Published records are the host's.
  test::HostRecords TakeRecords() {
    std::vector<CSearchedPartitionInfo*> list;
    for (CReFSSearchedPartitionInfo* r : store.CollectPartitions()) list.push_back(r);
    return test::Own(list);
  }

  QuickResultCache cache;         // what a quick search would have met
  test::TakingReceiver receiver;  // outlives the store's nodes
  ScanResultStore store;
};

TEST_F(ScanResultStoreTest, HandsNodesOverParentFirst) {
  CReFSSearchedPartitionInfo* p = Register(0);
  // A file met before its directory waits, then follows it; three
  // sightings of one waiting file make one hand-over.
  EXPECT_TRUE(Add({kFileA, 5}, p));
  EXPECT_TRUE(Add({kFileA, 5}, p));
  EXPECT_TRUE(Add({kFileA, 5}, p));
  EXPECT_TRUE(Add({6, 5, true}, p));  // a sub-directory, waiting too
  EXPECT_TRUE(Add({kFileB, 6}, p));
  EXPECT_TRUE(receiver.added.empty());
  EXPECT_EQ(receiver.rootCalls, 1);  // the first node publishes the root

  EXPECT_TRUE(Add({5, kRoot, true}, p));
  EXPECT_EQ(receiver.AddedIds(), (std::vector<std::int64_t>{5, kFileA, 6, kFileB}));
  EXPECT_EQ(receiver.lastKind, kReFSKind);
  EXPECT_TRUE(receiver.outWasZero);

  // Directory 6 went over from a waiting list: a new file in it goes at once.
  EXPECT_TRUE(Add({0x60000009, 6}, p));
  EXPECT_EQ(receiver.added.size(), 5u);
  EXPECT_EQ(receiver.rootCalls, 1);
  const auto records = TakeRecords();
}

TEST_F(ScanResultStoreTest, ReleasesDeepWaitingChainsWithoutRecursion) {
  CReFSSearchedPartitionInfo* p = Register(0);
  // 100000 nested directories met from the deepest up.
  constexpr std::int64_t kDepth = 100000;
  for (std::int64_t id = kDepth + 1; id >= 3; --id) ASSERT_TRUE(Add({id, id - 1, true}, p));
  EXPECT_TRUE(receiver.added.empty());
  ASSERT_TRUE(Add({2, kRoot, true}, p));
  ASSERT_EQ(receiver.added.size(), static_cast<std::size_t>(kDepth));
  for (std::int64_t i = 0; i < kDepth; ++i) ASSERT_EQ(receiver.added[i]->GetId(), i + 2);
  const auto records = TakeRecords();
}

TEST_F(ScanResultStoreTest, RefusalsLeaveNothingBehind) {
  CReFSSearchedPartitionInfo* p = Register(0);
  receiver.refuseRoots = true;
  EXPECT_FALSE(Add({5, kRoot, true}, p));
  EXPECT_EQ(receiver.rootCalls, 1);
  EXPECT_TRUE(store.CollectPartitions().empty());  // not published
  receiver.refuseRoots = false;
  receiver.refuseNodes = true;
  EXPECT_FALSE(Add({5, kRoot, true}, p));  // the root went over, the node did not
  EXPECT_EQ(receiver.rootCalls, 2);
  receiver.refuseNodes = false;
  // The refused node is not a sighting: the next one goes over at once.
  EXPECT_TRUE(Add({5, kRoot, true}, p));
  EXPECT_EQ(receiver.AddedIds(), (std::vector<std::int64_t>{5}));

  ScanResultStore noReceiver;
  PartitionRecord record = test::MakePartition(0);
  RootNode root = CreateRootNode(*record);
  EXPECT_FALSE(noReceiver.AddPartition(root, record));
  EXPECT_TRUE(record && root);  // still the caller's
  EXPECT_FALSE(noReceiver.AddFoundNode(MakeNode({5, kRoot}), record.get()));
  const auto records = TakeRecords();
}

TEST_F(ScanResultStoreTest, GivesTheHostOneRootPerSearch) {
  CReFSSearchedPartitionInfo* first = Register(0);
  CReFSSearchedPartitionInfo* second = Register(1000);
  EXPECT_TRUE(Add({5, kRoot, true}, first));
  EXPECT_TRUE(Add({6, kRoot, true}, second));
  EXPECT_EQ(receiver.rootCalls, 1);
  EXPECT_EQ(receiver.added.size(), 2u);
  EXPECT_EQ(store.CollectPartitions().size(), 2u);
  // After StartOver (a new Start) the next published root goes over again.
  store.StartOver();
  CReFSSearchedPartitionInfo* third = Register(2000);
  EXPECT_TRUE(Add({7, kRoot, true}, third));
  EXPECT_EQ(receiver.rootCalls, 2);
  const auto records = test::Own({first, second, third});
}

TEST_F(ScanResultStoreTest, FindsPartitionsByTheirStartAndGeometry) {
  CReFSSearchedPartitionInfo* p = Register(6800);
  p->SourceFlags = 1;
  EXPECT_EQ(store.FindPartition(10000, 100, 32, false), p);
  EXPECT_EQ(p->SourceFlags, 1u);
  EXPECT_EQ(store.FindPartition(10000, 100, 32, true), p);
  EXPECT_EQ(p->SourceFlags, 3u);
  EXPECT_EQ(store.FindPartition(10001, 100, 32, true), nullptr);
  // The key alone matches, but the partition's own geometry does not.
  p->SectorsPerCluster = 4;
  EXPECT_EQ(store.FindPartition(10000, 100, 32, true), nullptr);
  // A block number beyond its own position names no partition.
  EXPECT_EQ(store.FindPartition(10, 1000, 32, true), nullptr);
}

TEST_F(ScanResultStoreTest, ChoosesTheBestCopyOfEachItem) {
  cache.SetNodeName(kFileB, "live name");
  struct Case {
    const char* name;
    NodeFields first, second;
    int chosen;  // 0 or 1
  };
  const std::vector<DataRun> runs{{10, 1}};
  const Case kCases[] = {
      {"deleted, then live", {kFileA, 5, false, true}, {kFileA, 5, false, false}, 1},
      {"live, then deleted", {kFileA, 5, false, false}, {kFileA, 5, false, true}, 0},
      {"live, then a larger deleted copy with runs",
       {kFileA, 5, false, false, 10},
       {kFileA, 5, false, true, 20, runs},
       0},
      {"two live: the last", {kFileA, 5, false, false, 1}, {kFileA, 5, false, false, 2}, 1},
      {"runs beat none", {kFileA, 5, false, true, 0}, {kFileA, 5, false, true, 0, runs}, 1},
      {"larger", {kFileA, 5, false, true, 10, runs}, {kFileA, 5, false, true, 20, runs}, 1},
      {"smaller", {kFileA, 5, false, true, 20, runs}, {kFileA, 5, false, true, 10, runs}, 0},
      {"later with runs",
       {kFileA, 5, false, true, 7, runs, 100},
       {kFileA, 5, false, true, 7, runs, 200},
       1},
      {"later without runs",
       {kFileA, 5, false, true, 7, runs, 100},
       {kFileA, 5, false, true, 7, {}, 200},
       0},
      {"the live name",
       {kFileB, 5, false, true, 7, runs, 200, "old name"},
       {kFileB, 5, false, true, 7, runs, 100, "live name"},
       1},
  };
  for (const Case& c : kCases) {
    auto first = MakeNode(c.first);
    auto second = MakeNode(c.second);
    CFileNode* expected = c.chosen ? second.get() : first.get();
    CFileNode* best = nullptr;
    for (CFileNode* n : {first.get(), second.get()})
      if (IsBetterCopy(best, n, cache)) best = n;
    EXPECT_EQ(best, expected) << c.name;
  }
  EXPECT_FALSE(IsBetterCopy(nullptr, nullptr, cache));
}

TEST_F(ScanResultStoreTest, AssemblyCommitsTheChosenSightingOnce) {
  CReFSSearchedPartitionInfo* p = Register(0);
  ASSERT_TRUE(Add({5, kRoot, true}, p));
  ASSERT_TRUE(Add({kFileA, 5, false, true}, p));   // handed over
  ASSERT_TRUE(Add({kFileA, 5, false, false}, p));  // kept
  EXPECT_EQ(receiver.AddedIds(), (std::vector<std::int64_t>{5, kFileA}));
  EXPECT_EQ(store.AssemblablePartition(p), p);
  store.AssembleTree(*p, cache);
  ASSERT_EQ(receiver.commits.size(), 2u);  // directory 5, then the file
  EXPECT_EQ(receiver.commits[0].node->GetId(), 5);
  EXPECT_EQ(receiver.commits[1].node->GetId(), kFileA);
  EXPECT_EQ(receiver.commits[1].node->GetProperties()->IsDeleted(), 0);
  EXPECT_EQ(receiver.commits[1].partition, p);
  // The item is settled: a second call commits nothing new (it used to
  // commit the sighting not chosen), nor does a third after a further one.
  store.AssembleTree(*p, cache);
  EXPECT_EQ(receiver.commits.size(), 2u);
  ASSERT_TRUE(Add({kFileB, 5, false, false}, p));
  store.AssembleTree(*p, cache);
  store.AssembleTree(*p, cache);
  ASSERT_EQ(receiver.commits.size(), 3u);
  EXPECT_EQ(receiver.commits[2].node->GetId(), kFileB);
  const auto records = TakeRecords();
}

TEST_F(ScanResultStoreTest, MergesChildRunsOfTheNodesOwnPartition) {
  // Two volumes with a block 40 each: a file gets the runs of its own.
  CReFSSearchedPartitionInfo* p = Register(0);
  CReFSSearchedPartitionInfo* q = Register(100000);
  store.SetRunsByBlock(0, 40, {{700, 1}, {701, 1}});
  store.SetRunsByBlock(100000, 40, {{900, 2}});
  store.SetRunsByBlock(0, 41, {{800, 1}});
  store.SetRunsByBlock(0, 41, {{702, 1}});  // a second decode replaces the first

  ASSERT_TRUE(
      store.AddFoundNode(MakeNode({kFileA, kRoot, false, true, 3 * 16384}), p, {}, {40, 99, 41}));
  ASSERT_TRUE(store.AddFoundNode(MakeNode({kFileB, kRoot, false, true, 5 * 16384}), q, {}, {40}));

  store.AssembleTree(*p, cache);
  store.AssembleTree(*q, cache);
  ASSERT_EQ(receiver.commits.size(), 2u);
  EXPECT_EQ(test::RunsOf(receiver.commits[0].node),
            (std::vector<std::pair<std::int64_t, std::uint64_t>>{{700, 3}}));
  // Two blocks do not hold five: the file keeps what it had (none).
  EXPECT_TRUE(test::RunsOf(receiver.commits[1].node).empty());
  const auto records = TakeRecords();
}

TEST_F(ScanResultStoreTest, FollowsIndexBlocksOfDeeperExtentTrees) {
  // The file refers to index block 50, which refers to leaves 51 and 52,
  // to itself and to index block 53, which refers back to 50.
  CReFSSearchedPartitionInfo* p = Register(0);
  store.SetChildrenByBlock(0, 50, {51, 50, 53, 52});
  store.SetChildrenByBlock(0, 53, {50, 54});
  store.SetRunsByBlock(0, 51, {{800, 1}});
  store.SetRunsByBlock(0, 52, {{900, 1}});
  store.SetRunsByBlock(0, 54, {{801, 1}});
  ASSERT_TRUE(store.AddFoundNode(MakeNode({kFileA, kRoot, false, true, 3 * 16384}), p, {}, {50}));
  store.AssembleTree(*p, cache);
  ASSERT_EQ(receiver.commits.size(), 1u);
  EXPECT_EQ(test::RunsOf(receiver.commits[0].node),
            (std::vector<std::pair<std::int64_t, std::uint64_t>>{{800, 2}, {900, 1}}));
  const auto records = TakeRecords();
}

TEST_F(ScanResultStoreTest, TakesEachLeafBlocksRunsOncePerFile) {
  // Index blocks 50 and 53 and the file itself all name leaf 51 again and
  // again: its runs belong to the file once, not once per mention.
  CReFSSearchedPartitionInfo* p = Register(0);
  store.SetChildrenByBlock(0, 50, {51, 51, 53, 51});
  store.SetChildrenByBlock(0, 53, {51, 52, 51, 52});
  store.SetRunsByBlock(0, 51, {{800, 1}, {810, 1}});
  store.SetRunsByBlock(0, 52, {{900, 1}});
  ASSERT_TRUE(
      store.AddFoundNode(MakeNode({kFileA, kRoot, false, true, 3 * 16384}), p, {}, {51, 50, 51}));
  store.AssembleTree(*p, cache);
  ASSERT_EQ(receiver.commits.size(), 1u);
  EXPECT_EQ(test::RunsOf(receiver.commits[0].node),
            (std::vector<std::pair<std::int64_t, std::uint64_t>>{{800, 1}, {810, 1}, {900, 1}}));
  const auto records = TakeRecords();
}

TEST_F(ScanResultStoreTest, RanksPartitionsReproducibly) {
  // Four partitions confirmed by blocks, with files and directories: each
  // scores 50, and the place bonus makes 50, 60, 55, 52.
  const std::int64_t items[] = {20, 50, 30, 40};
  std::vector<CReFSSearchedPartitionInfo*> made;
  for (int i = 0; i < 4; ++i) {
    CReFSSearchedPartitionInfo* r = Register(1000 * (i + 1));
    r->FoundFiles = items[i] - 1;
    r->FoundDirectories = 1;
    ASSERT_TRUE(Add({5, kRoot, true}, r));
    made.push_back(r);
  }
  const auto ranked = store.CollectPartitions();
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_EQ(ranked, (std::vector<CReFSSearchedPartitionInfo*>{made[1], made[3], made[2], made[0]}));
  std::vector<std::uint64_t> scores;
  for (auto* r : ranked) scores.push_back(r->Score);
  EXPECT_EQ(scores, (std::vector<std::uint64_t>{50, 60, 55, 52}));

  // Equal counts: by start sector, whatever the addresses.
  for (auto* r : made) r->FoundFiles = 9;
  const auto tied = store.CollectPartitions();
  EXPECT_EQ(tied, made);

  // An adopted partition scores 100 and comes first; a boot sector counts 40.
  made[0]->Adopted = 1;
  made[2]->SourceFlags = 3;
  const auto adopted = store.CollectPartitions();
  EXPECT_EQ(adopted.front(), made[0]);
  EXPECT_EQ(made[0]->Score, 100u);
  EXPECT_EQ(made[2]->Score, 90u + 5u);
  const auto records = TakeRecords();
}

TEST_F(ScanResultStoreTest, ReleasesOnlyWhatTheHostNeverTook) {
  // Checked for leaks and double frees by the sanitized build.
  CReFSSearchedPartitionInfo* published = Register(0);
  Register(5000);  // never gets a node: destroyed with its root
  ASSERT_TRUE(Add({5, kRoot, true}, published));
  ASSERT_TRUE(Add({kFileA, 5}, published));
  ASSERT_TRUE(Add({kFileA, 5}, published));   // a further sighting, the library's
  ASSERT_TRUE(Add({kFileB, 77}, published));  // waiting, the library's
  CReFSSearchedPartitionInfo* later = Register(9000);
  ASSERT_TRUE(Add({6, kRoot, true}, later));  // its root never goes to the host
  auto records = TakeRecords();
  ASSERT_EQ(records.size(), 2u);
  store.ReleaseUnpublished();
  // The host's records are still whole.
  EXPECT_EQ(published->StartSector, 0u);
  EXPECT_EQ(later->StartSector, 9000u);
  EXPECT_EQ(store.FindPartition(5000 + 40 * 32, 40, 32, true), nullptr);
}

}  // namespace
}  // namespace refsdig

// Telling live items from remnants after a complete search, and deleted
// files whose blocks live files took: small item lists that show each rule.
#include <gtest/gtest.h>

#include "host/items/reallocated_runs.h"
#include "host/session/live_reconciliation.h"

namespace refsdig::host {
namespace {

constexpr std::uint64_t kCluster = 16384;

Item Make(std::int64_t id, std::int64_t parent, std::string name, bool directory,
          std::uint64_t created, ItemState state = ItemState::kLive) {
  Item item;
  item.id = id;
  item.parentId = parent;
  item.name = std::move(name);
  item.attributes = directory ? kDirectoryAttribute : 0x20;
  item.created = created;
  item.state = state;
  return item;
}

Item FileWithRuns(std::int64_t id, std::uint64_t size, std::vector<ClusterRun> runs,
                  ItemState state) {
  Item item = Make(id, kRootId, "f" + std::to_string(id), false, 1, state);
  item.size = size;
  item.runs = std::move(runs);
  return item;
}

TEST(LiveReconciliation, EachCommittedItemTakesTheStateOfWhatItIsInTheLiveWalk) {
  // The walk numbers items apart from the complete search.
  ItemList walk = {
      Make(2, kRootId, "Docs", true, 100),
      Make(0x60000001, 2, "a.txt", false, 101),
      Make(0x60000002, 2, "gone.txt", false, 102, ItemState::kDeleted),
      Make(3, kRootId, "New", true, 103),
      Make(0x60000003, 3, "moved.txt", false, 104),
      Make(0x60000004, 3, "lost+found.txt", false, 105),
  };
  walk[1].size = 500;
  walk[1].runs = {{7, 1}};
  walk[1].modified = 9;
  ItemList committed = {
      Make(5, kRootId, "Docs", true, 100, ItemState::kDeleted),
      Make(0x60000010, 5, "a.txt", false, 101,
           ItemState::kDeleted),  // an older copy of a live file
      Make(0x60000011, 5, "gone.txt", false, 102,
           ItemState::kDeleted),  // a remnant in the walk too
      Make(0x60000012, 5, "never.txt", false, 106,
           ItemState::kDeleted),  // only the complete search saw it
      Make(6, kRootId, "Old", true, 107, ItemState::kDeleted),
      Make(0x60000013, 6, "moved.txt", false, 104,
           ItemState::kDeleted),  // left behind where it was
      Make(0x60000014, 99, "lost+found.txt", false, 105,
           ItemState::kDeleted),                                 // its folder never found
      Make(7, kRootId, "docs", true, 100, ItemState::kDeleted),  // names differ in case: another
  };
  committed[1].size = 300;
  committed[1].runs = {{2, 1}};
  const ReconcileCounts counts = ReconcileWithLiveWalk(committed, walk, true);
  const ItemState expected[] = {ItemState::kLive,    ItemState::kLive,    ItemState::kDeleted,
                                ItemState::kDeleted, ItemState::kDeleted, ItemState::kDeleted,
                                ItemState::kLive,    ItemState::kDeleted};
  for (std::size_t i = 0; i < committed.size(); ++i)
    EXPECT_EQ(committed[i].state, expected[i]) << committed[i].name;
  EXPECT_EQ(counts.live, 3u);
  EXPECT_EQ(counts.deleted, 5u);
  // The live metadata's facts win over an older committed copy; the
  // number and place stay the complete search's.
  EXPECT_EQ(committed[1].size, 500u);
  EXPECT_EQ(committed[1].runs, (std::vector<ClusterRun>{{7, 1}}));
  EXPECT_EQ(committed[1].modified, 9u);
  EXPECT_EQ(committed[1].id, 0x60000010);
  EXPECT_EQ(committed[1].parentId, 5);
}

TEST(LiveReconciliation, WhatAnUnfinishedWalkDidNotSeeIsUnknownAndLoopsEnd) {
  const ItemList walk = {Make(2, kRootId, "Docs", true, 100)};
  ItemList committed = {
      Make(5, kRootId, "Docs", true, 100, ItemState::kDeleted),
      Make(0x60000010, 5, "unseen.txt", false, 101, ItemState::kDeleted),
      Make(8, 9, "loopA", true, 108, ItemState::kDeleted),  // 8 and 9 name each other
      Make(9, 8, "loopB", true, 109, ItemState::kDeleted),
  };
  const ReconcileCounts counts = ReconcileWithLiveWalk(committed, walk, false);
  EXPECT_EQ(committed[0].state, ItemState::kLive);
  for (std::size_t i = 1; i < committed.size(); ++i)
    EXPECT_EQ(committed[i].state, ItemState::kUnknown);
  EXPECT_EQ(counts.unknown, 3u);
  MarkStateUnknown(committed);
  EXPECT_EQ(committed[0].state, ItemState::kUnknown);
}

TEST(LiveReconciliation, NamesakesInOneFolderGoToTheLiveOneAndStraysNeedAnOnlyMatch) {
  ItemList walk = {
      Make(2, kRootId, "Docs", true, 100),
      // A remnant before the live file of the same name and time.
      Make(0x60000001, 2, "same.txt", false, 101, ItemState::kDeleted),
      Make(0x60000002, 2, "same.txt", false, 101),
      // Twice in the walk, in two folders: a stray cannot tell which.
      Make(3, kRootId, "Other", true, 102),
      Make(0x60000003, 2, "twice.txt", false, 103),
      Make(0x60000004, 3, "twice.txt", false, 103),
      Make(0x60000005, 3, "once.txt", false, 104),
  };
  walk[2].size = 42;
  ItemList committed = {
      Make(5, kRootId, "Docs", true, 100, ItemState::kDeleted),
      Make(0x60000010, 5, "same.txt", false, 101, ItemState::kDeleted),
      Make(0x60000011, 77, "twice.txt", false, 103, ItemState::kDeleted),  // its folder unknown
      Make(0x60000012, 77, "once.txt", false, 104, ItemState::kDeleted),
      Make(0x60000013, 77, "once.txt", false, 999, ItemState::kDeleted),  // another time
  };
  ReconcileWithLiveWalk(committed, walk, true);
  EXPECT_EQ(committed[1].state, ItemState::kLive);
  EXPECT_EQ(committed[1].size, 42u);
  EXPECT_EQ(committed[2].state, ItemState::kDeleted);
  EXPECT_EQ(committed[3].state, ItemState::kLive);
  EXPECT_EQ(committed[4].state, ItemState::kDeleted);
}

TEST(LiveReconciliation, NothingCommittedOrNothingWalkedSettlesWhatThereIs) {
  const ItemList walk = {Make(2, kRootId, "Docs", true, 100)};
  ItemList none;
  const ReconcileCounts nothing = ReconcileWithLiveWalk(none, walk, true);
  EXPECT_EQ(nothing.live + nothing.deleted + nothing.unknown, 0u);
  ItemList committed = {Make(5, kRootId, "Docs", true, 100, ItemState::kLive)};
  const ReconcileCounts counts = ReconcileWithLiveWalk(committed, ItemList{}, true);
  EXPECT_EQ(counts.deleted, 1u);
  EXPECT_EQ(committed[0].state, ItemState::kDeleted);
}

TEST(LiveReconciliation, LongRunsOfNamesakesAndManyKeysEachFindTheirOwn) {
  // 600 folders, each with a file of one name and time (one long run of a
  // key) and a file of its own; the committed copies of a few folders'
  // files must match in their own folder and nowhere else.
  constexpr int kFolders = 600;
  ItemList walk;
  ItemList committed;
  for (int f = 0; f < kFolders; ++f) {
    const std::int64_t folder = 1000 + f;
    walk.push_back(Make(folder, kRootId, "d" + std::to_string(f), true, 10'000 + f));
    committed.push_back(Make(folder + 5000, kRootId, "d" + std::to_string(f), true, 10'000 + f,
                             ItemState::kDeleted));
    Item same = Make(100'000 + f, folder, "same.txt", false, 7);
    same.size = static_cast<std::uint64_t>(f);
    walk.push_back(same);
    walk.push_back(Make(200'000 + f, folder, "own" + std::to_string(f), false, 20'000 + f,
                        f % 2 ? ItemState::kDeleted : ItemState::kLive));
  }
  const int chosen[] = {0, 1, 299, 300, 598, 599};
  for (const int f : chosen) {
    committed.push_back(Make(300'000 + f, 6000 + f, "same.txt", false, 7, ItemState::kDeleted));
    committed.push_back(Make(400'000 + f, 6000 + f, "own" + std::to_string(f), false, 20'000 + f,
                             ItemState::kLive));
  }
  // A stray of the long run cannot tell which it is; one of a single key can.
  committed.push_back(Make(500'000, 77, "same.txt", false, 7, ItemState::kLive));
  committed.push_back(Make(500'001, 77, "own42", false, 20'042, ItemState::kDeleted));
  ReconcileWithLiveWalk(committed, walk, true);
  for (std::size_t i = kFolders, c = 0; c < std::size(chosen); ++c, i += 2) {
    const int f = chosen[c];
    EXPECT_EQ(committed[i].state, ItemState::kLive) << f;
    EXPECT_EQ(committed[i].size, static_cast<std::uint64_t>(f)) << f;
    EXPECT_EQ(committed[i + 1].state, f % 2 ? ItemState::kDeleted : ItemState::kLive) << f;
  }
  EXPECT_EQ(committed[committed.size() - 2].state, ItemState::kDeleted);
  EXPECT_EQ(committed[committed.size() - 1].state, ItemState::kLive);
}

TEST(ReallocatedRuns, DeletedFilesCountTheClustersThatLiveFilesUse) {
  struct Case {
    const char* name;
    Item deleted;
    std::uint64_t reallocated;
    std::uint64_t dataClusters;
  };
  const ItemState kDel = ItemState::kDeleted;
  const Case cases[] = {
      {"apart from every live run", FileWithRuns(10, 2 * kCluster, {{20, 2}}, kDel), 0, 2},
      {"wholly inside one", FileWithRuns(11, 2 * kCluster, {{1, 2}}, kDel), 2, 2},
      {"across two live runs and a gap", FileWithRuns(12, 8 * kCluster, {{2, 8}}, kDel), 3, 8},
      {"sparse runs hold nothing", FileWithRuns(13, 2 * kCluster, {{kSparseRun, 2}}, kDel), 0, 0},
      {"runs past its size are not its data", FileWithRuns(14, kCluster, {{9, 1}, {0, 4}}, kDel), 0,
       1},
      {"a run of 2^64 clusters is cut at the size",
       FileWithRuns(15, ~0ull, {{INT64_MAX, ~0ull}}, kDel), 0, (~0ull / kCluster) + 1},
  };
  for (const Case& c : cases) {
    ItemList items = {
        FileWithRuns(1, 4 * kCluster, {{0, 4}}, ItemState::kLive),      // clusters 0-3
        FileWithRuns(2, 10, {{6, 1}}, ItemState::kLive),                // cluster 6
        FileWithRuns(3, 10 * kCluster, {{9, 1}}, ItemState::kDeleted),  // deleted: takes nothing
        Make(4, kRootId, "dir", true, 1),
        c.deleted,
    };
    items[3].runs = {{20, 5}};  // a directory's runs are no data
    const std::uint64_t marked = MarkReallocated(items, kCluster);
    EXPECT_EQ(items.back().reallocatedClusters, c.reallocated) << c.name;
    EXPECT_EQ(DataClusterCount(items.back(), kCluster), c.dataClusters) << c.name;
    EXPECT_EQ(marked, c.reallocated != 0 ? 1u : 0u) << c.name;
    EXPECT_EQ(items[0].reallocatedClusters, 0u) << c.name;  // live files are never marked
  }
}

}  // namespace
}  // namespace refsdig::host

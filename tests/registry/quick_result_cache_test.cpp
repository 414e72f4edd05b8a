/*
 * Checks the cache that carries the results of a quick search: a private copy of a partition
 * record, the identifiers and blocks seen live, and names by identifier. Records are copied on the
 * way in and again on the way out, so callers and cache never share one. The record copy and the
 * live sets count as results, while names alone do not. The tests also cover replacing a name,
 * names at the edges of the identifier ranges, and a reset that empties every store.
 */
#include "registry/quick_result_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/name_arena.h"
#include "tests/registry/record_fixture.h"

namespace refsdig {
namespace {

TEST(QuickResultCache, SetPartitionCopyKeepsACopyOfItsOwn) {
  QuickResultCache cache;
  CReFSSearchedPartitionInfo record;
  test::FillRecord(record);
  cache.SetPartitionCopy(&record);
  EXPECT_TRUE(cache.HasResults());
  ASSERT_NE(cache.PartitionCopy(), nullptr);
  EXPECT_NE(cache.PartitionCopy(), &record);

  const std::vector<std::uint8_t> saved = test::SavedForm(record);
  // Changes the source after the copy was made; a cache that kept the pointer would now save 999.
  record.FoundFiles = 999;  // the caller's record is the caller's
  EXPECT_EQ(test::SavedForm(*cache.PartitionCopy()), saved);

  // Giving the cache its own copy back must not leave it holding a
  // destroyed one.
  cache.SetPartitionCopy(cache.PartitionCopy());
  ASSERT_NE(cache.PartitionCopy(), nullptr);
  EXPECT_EQ(test::SavedForm(*cache.PartitionCopy()), saved);
}

TEST(QuickResultCache, SetPartitionCopyOfNoneChangesNothing) {
  QuickResultCache empty;
  empty.SetPartitionCopy(nullptr);
  EXPECT_FALSE(empty.HasResults());
  EXPECT_EQ(empty.PartitionCopy(), nullptr);

  QuickResultCache filled;
  CReFSSearchedPartitionInfo record;
  filled.SetPartitionCopy(&record);
  // Comparing the address, not just the contents, shows that passing null neither dropped nor
  // rebuilt the copy.
  const CReFSSearchedPartitionInfo* held = filled.PartitionCopy();
  filled.SetPartitionCopy(nullptr);
  EXPECT_TRUE(filled.HasResults());
  EXPECT_EQ(filled.PartitionCopy(), held);
}

TEST(QuickResultCache, TakePartitionCopyHandsOutNewCopies) {
  QuickResultCache cache;
  EXPECT_EQ(cache.TakePartitionCopy(), nullptr) << "empty cache";

  CReFSSearchedPartitionInfo record;
  test::FillRecord(record);
  cache.SetPartitionCopy(&record);
  // Taking does not empty the cache: the second call succeeds too, and both results are owned by
  // the caller, apart from the copy still held.
  const PartitionRecord first = cache.TakePartitionCopy();
  const PartitionRecord second = cache.TakePartitionCopy();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_NE(first.get(), cache.PartitionCopy());
  EXPECT_EQ(test::SavedForm(*first), test::SavedForm(record));
  EXPECT_EQ(test::SavedForm(*second), test::SavedForm(record));
  test::ExpectSameUnsavedFields(*first, record);
}

TEST(QuickResultCache, RecordsWhatWasSeenLive) {
  QuickResultCache cache;
  ASSERT_TRUE(cache.SetNodeName(7, "deleted.txt"));
  EXPECT_FALSE(cache.HasResults()) << "a name alone is no result";
  ASSERT_TRUE(cache.AddLiveId(0x60000001));
  EXPECT_TRUE(cache.HasResults());

  // A second cache that holds nothing but a block, so HasResults can be true only because of it.
  QuickResultCache blocks;
  ASSERT_TRUE(blocks.AddLiveBlock(31));
  EXPECT_TRUE(blocks.HasResults());
  EXPECT_TRUE(blocks.IsLiveBlock(31));
  EXPECT_FALSE(blocks.IsLiveBlock(32));
  EXPECT_FALSE(blocks.IsLiveId(31)) << "blocks and nodes are kept apart";

  EXPECT_TRUE(cache.IsLiveId(0x60000001));
  EXPECT_FALSE(cache.IsLiveId(7));
  // Checked before the optional is dereferenced, as reading an empty one is undefined.
  ASSERT_TRUE(cache.FindNodeName(7));
  EXPECT_EQ(*cache.FindNodeName(7), "deleted.txt");
  ASSERT_TRUE(cache.SetNodeName(7, "renamed.txt"));
  EXPECT_EQ(*cache.FindNodeName(7), "renamed.txt");
  EXPECT_FALSE(cache.FindNodeName(8));
}

// Names are kept by identifier in the registry's two counts and in a map
// for any other; each reads back the name last set for it, across pages
// and the ends of the counts.
TEST(QuickResultCache, KeepsTheLastNameOfEveryIdentifier) {
  constexpr std::uint64_t kFiles = IdSet::kFileBase;
  constexpr std::uint64_t kRun = IdSet::kMaxRunBits;
  // Both sides of each range's end, together with zero and values that would be negative as signed
  // 64-bit numbers.
  std::vector<std::uint64_t> ids = {0,
                                    1,
                                    2,
                                    kRun,
                                    kRun + 1,
                                    kFiles - 1,
                                    kFiles,
                                    kFiles + kRun - 1,
                                    kFiles + kRun,
                                    UINT64_MAX,
                                    std::uint64_t{1} << 63};
  // Adds 1429 file identifiers, seven apart. The first repeats kFiles from the list above, so that
  // identifier is named twice in each round and the later name must win.
  for (std::uint64_t i = 0; i < 10000; i += 7) ids.push_back(kFiles + i);
  QuickResultCache cache;
  std::map<std::uint64_t, std::string> expected;
  for (int round = 0; round < 3; ++round)
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The second round repeats every name, the third renames every other.
      std::string name = round == 2 && i % 2 ? "renamed" + std::to_string(i) : std::to_string(i);
      // Every 101st entry gets a long name of its own length, which mixes separately allocated
      // names with the short ones. This overrides the renaming, so entry 101 keeps the same name
      // in all rounds.
      if (i % 101 == 0) name.assign(NameArena::kOwnAllocationBytes + i, 'x');
      // The string dies at the end of each pass, so the cache has to keep the characters
      // themselves and not a view of them.
      ASSERT_TRUE(cache.SetNodeName(ids[i], name));
      expected[ids[i]] = name;
    }
  for (const auto& [id, name] : expected) {
    const std::optional<std::string_view> kept = cache.FindNodeName(id);
    ASSERT_TRUE(kept) << id;
    EXPECT_EQ(*kept, name) << id;
    // The neighbour is tested only if it was never named. For UINT64_MAX the sum wraps to 0, which
    // is in the map and is skipped.
    if (!expected.count(id + 1)) {
      EXPECT_FALSE(cache.FindNodeName(id + 1)) << id + 1;
    }
  }
  // Offset 3 is not a multiple of 7, so the loop above did not name it.
  ASSERT_TRUE(cache.SetNodeName(kFiles + 3, ""));
  ASSERT_TRUE(cache.FindNodeName(kFiles + 3)) << "an empty name is a name met";
  EXPECT_EQ(*cache.FindNodeName(kFiles + 3), "");
}

TEST(QuickResultCache, ResetForgetsEverything) {
  QuickResultCache cache;
  CReFSSearchedPartitionInfo record;
  // Puts something into each of the four stores, so one that Reset forgot would show up below.
  cache.SetPartitionCopy(&record);
  cache.AddLiveId(2);
  cache.AddLiveBlock(40);
  cache.SetNodeName(2, "dir");
  cache.Reset();
  EXPECT_FALSE(cache.HasResults());
  EXPECT_EQ(cache.PartitionCopy(), nullptr);
  EXPECT_FALSE(cache.IsLiveId(2));
  EXPECT_FALSE(cache.IsLiveBlock(40));
  EXPECT_FALSE(cache.FindNodeName(2));
}

}  // namespace
}  // namespace refsdig

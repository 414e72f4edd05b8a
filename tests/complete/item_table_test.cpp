/*
 * Exercises ItemTable with a small payload: one test fills it from two identifier ranges and looks
 * everything up again, the other erases and re-adds. Both compare the walk in identifier order
 * through one helper.
 */
#include "complete/item_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace refsdig {
namespace {

struct Counted {
  int value = 0;
};
using Table = ItemTable<Counted>;

std::vector<std::int64_t> IdsInOrder(Table& table) {
  std::vector<std::int64_t> ids;
  for (const Table::Entry* entry : table.InIdOrder()) ids.push_back(entry->id);
  return ids;
}

TEST(ItemTable, FindsEachIdentifierAndListsThemInOrder) {
  // Directories and files from their two ranges, met interleaved and out
  // of order, and a few thousand of them so the index grows many times.
  Table table;
  std::vector<std::int64_t> expected;
  for (std::int64_t i = 0; i < 3000; ++i) {
    // Multiples of 3 count down from 3001 (i = 0) to 4 (i = 2997), while the others climb from
    // 0x60000002, so no identifier repeats.
    const std::int64_t id = i % 3 == 0 ? 2 + (2999 - i) : 0x60000001 + i;
    table.FindOrAdd(id).value = static_cast<int>(i);
    expected.push_back(id);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(IdsInOrder(table), expected);
  // Looking up only after the last insertion also covers entries added before later growth.
  for (std::int64_t i = 0; i < 3000; ++i) {
    const std::int64_t id = i % 3 == 0 ? 2 + (2999 - i) : 0x60000001 + i;
    Counted* found = table.Find(id);
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(found->value, i);
    EXPECT_EQ(&table.FindOrAdd(id), found) << "found again, not added twice";
  }
  // The smallest identifier added is 4, so 1 is absent.
  EXPECT_EQ(table.Find(1), nullptr);
  EXPECT_EQ(table.Find(-1), nullptr);
}

TEST(ItemTable, AnErasedItemIsGoneUntilItsIdentifierComesAgainEmpty) {
  Table table;
  table.FindOrAdd(7).value = 70;
  table.FindOrAdd(8).value = 80;
  Counted& kept = table.FindOrAdd(9);
  kept.value = 90;
  table.Erase(8);
  // Erases through the entry itself, during the walk, where 8 went by identifier.
  for (Table::Entry* entry : table.InIdOrder())
    if (entry->id == 7) table.Erase(*entry);
  EXPECT_EQ(table.Find(7), nullptr);
  EXPECT_EQ(table.Find(8), nullptr);
  EXPECT_EQ(IdsInOrder(table), (std::vector<std::int64_t>{9}));
  EXPECT_EQ(&kept, table.Find(9)) << "erasing others moves nothing";

  EXPECT_EQ(table.FindOrAdd(8).value, 0) << "back, as a new item";
  EXPECT_EQ(IdsInOrder(table), (std::vector<std::int64_t>{8, 9}));
  int seen = 0;
  table.ForEach([&](Table::Entry& entry) { seen += entry.item.value; });
  // 9 gives 90 and the new 8 gives 0; a leftover 70 or 80 would raise the sum.
  EXPECT_EQ(seen, 90);
}

}  // namespace
}  // namespace refsdig

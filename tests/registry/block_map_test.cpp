/*
 * Checks a map from 64-bit block numbers to 32-bit values through Make, Find, size and Clear. One
 * test fills it with keys chosen to collide, reads them all back, probes absent keys and then
 * reuses the cleared map. Each value is its key's position plus one, so a mixed-up or lost entry
 * shows.
 */
#include "registry/block_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace refsdig {
namespace {

// Blocks that agree in their low bits (as a hostile disk can choose them)
// and the extremes, many enough to make the table grow several times.
std::vector<std::uint64_t> AwkwardBlocks() {
  // All 10004 keys differ, which the size check relies on.
  std::vector<std::uint64_t> blocks = {0, 1, UINT64_MAX, UINT64_MAX - 1};
  for (std::uint64_t i = 1; i <= 5000; ++i) blocks.push_back(i << 32);
  for (std::uint64_t i = 1; i <= 5000; ++i) blocks.push_back((i << 20) | 7);
  return blocks;
}

TEST(BlockMap, FindsEveryValueMadeAndNothingElseAcrossGrowth) {
  BlockMap map;
  EXPECT_EQ(map.Find(0), nullptr) << "empty";
  const std::vector<std::uint64_t> blocks = AwkwardBlocks();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::uint32_t& value = map.Make(blocks[i]);
    EXPECT_EQ(value, 0u) << "a new block starts at 0: " << blocks[i];
    // Never 0, so a stored value can't pass for a fresh one.
    value = static_cast<std::uint32_t>(i + 1);
  }
  EXPECT_EQ(map.size(), blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::uint32_t* value = map.Find(blocks[i]);
    ASSERT_NE(value, nullptr) << blocks[i];
    EXPECT_EQ(*value, i + 1) << blocks[i];
  }
  EXPECT_EQ(map.Make(blocks[3]), 4u) << "making a known block keeps its value";
  EXPECT_EQ(map.size(), blocks.size());
  // Near misses: 5001 << 32 is one step past the first series, and 7 shares its low 20 bits with
  // the whole second series.
  for (const std::uint64_t absent : {std::uint64_t{2}, std::uint64_t{5001} << 32, std::uint64_t{7}})
    EXPECT_EQ(map.Find(absent), nullptr) << absent;

  map.Clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.Find(blocks[0]), nullptr);
  EXPECT_EQ(map.Make(blocks[0]), 0u) << "usable again after Clear";
}

}  // namespace
}  // namespace refsdig

/*
 * Checks how CarveRange takes the bytes of live entries out of a list of free ranges. Free ranges
 * are written as start and end, carves as start and length. Each case applies its carves in turn
 * and compares the whole list, order included.
 */
#include "table/free_ranges.h"

#include <gtest/gtest.h>

namespace refsdig {
namespace {

TEST(CarveRange, RemovesLiveEntriesFromTheFreeBytes) {
  struct Carve {
    std::uint64_t start, length;
  };
  struct Case {
    const char* name;
    FreeRanges before;
    std::vector<Carve> carves;
    FreeRanges after;
  };
  // Carving 40 bytes at 200 out of {150, 400} leaves {240, 400} in place and puts {150, 200} last.
  // In the opposite-order case, the first carve gives {150, 400} and {32, 100}, and the second
  // fills the latter, which goes. In the last case 200 plus the length wraps to 99.
  const Case kCases[] = {
      {"two entries in index order", {{32, 400}}, {{32, 68}, {100, 50}}, {{150, 400}}},
      {"the same two in the opposite order", {{32, 400}}, {{100, 50}, {32, 68}}, {{150, 400}}},
      {"an entry inside a range splits it, front part last",
       {{150, 400}, {500, 600}},
       {{200, 40}},
       {{240, 400}, {500, 600}, {150, 200}}},
      {"an entry ending a range removes it and keeps the front",
       {{150, 400}},
       {{300, 100}},
       {{150, 300}}},
      {"an entry filling a range removes it", {{150, 400}}, {{150, 250}}, {}},
      {"an entry at a range start that runs past its end still removes it",
       {{150, 400}},
       {{150, 300}},
       {}},
      {"an entry straddling a range end changes nothing", {{150, 400}}, {{350, 100}}, {{150, 400}}},
      {"an entry where nothing is free changes nothing", {{150, 400}}, {{20, 10}}, {{150, 400}}},
      {"an entry whose end wraps changes nothing",
       {{150, 400}},
       {{200, ~0ull - 100}},
       {{150, 400}}},
  };
  for (const Case& c : kCases) {
    FreeRanges ranges = c.before;
    for (const Carve& carve : c.carves) CarveRange(ranges, carve.start, carve.length);
    EXPECT_EQ(ranges, c.after) << c.name;
  }
}

}  // namespace
}  // namespace refsdig

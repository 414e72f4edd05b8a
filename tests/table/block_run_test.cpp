/*
 * Checks that EncodeBlockRuns gives the same bytes as appending the runs to a CReFSDataRunList and
 * encoding that list. A table of run lists goes down both paths. The pairs in the result are then
 * counted, so that a case which no longer merges as its name says is noticed even when both paths
 * agree.
 */
#include "table/block_run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "model/data_run_lists.h"

namespace refsdig {
namespace {

using ByteList = std::vector<std::uint8_t>;

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kSparse = static_cast<std::uint64_t>(kSparseStart);
// Added to kTop it wraps: 2^62 + 2^64 - 1 leaves 2^62 - 1 in 64 bits, a joined length far too
// short.
constexpr std::uint64_t kQuarter = std::uint64_t{1} << 62;
// The last start that stays positive as a signed 64-bit number; one more turns into the lowest
// negative value when cast.
constexpr std::uint64_t kLargestStart = std::numeric_limits<std::int64_t>::max();

// A null blob reads as no bytes, which lets the case without runs be compared like the others.
ByteList PairsOf(const RunBlobPtr& blob) {
  if (!blob) return {};
  EXPECT_EQ(blob->ResidentValue, 0);
  return ByteList(blob->Pairs(), blob->Pairs() + blob->PairsSize);
}

// What the runs gave when every one went through a run list first.
ByteList ThroughRunList(const BlockRuns& runs) {
  CReFSDataRunList list;
  for (const BlockRun& run : runs)
    EXPECT_TRUE(list.AppendRun(DataRun{static_cast<std::int64_t>(run.firstBlock), run.blockCount}));
  return PairsOf(EncodeRunBlob(&list));
}

TEST(EncodeBlockRuns, GivesTheBytesOfARunListThatAppendedTheSameRuns) {
  BlockRuns many;  // past what is merged on the stack, merging in places
  // Starts go in twos: i = 0 gives 0 and i = 1 gives 10, which continues it, then i = 2 jumps to
  // 100. Every fifth run is sparse, so 4 takes the place of the start 200.
  for (std::uint64_t i = 0; i < 40; ++i)
    many.push_back({i % 5 == 4 ? kSparse : (i / 2) * 100 + (i % 2) * 10, 10});
  struct Case {
    const char* name;
    BlockRuns runs;
    std::size_t pairs;  // runs left once merged, a check on the case itself
  };
  const Case kCases[] = {
      {"none", {}, 0},
      {"one", {{0x1000, 0x10}}, 1},
      {"one continuing the other", {{10, 5}, {15, 3}}, 1},
      {"a gap of one block", {{10, 5}, {16, 3}}, 2},
      {"a run before the last", {{10, 5}, {5, 5}}, 2},
      {"three in a row, then a jump back", {{10, 5}, {15, 3}, {18, 2}, {0, 4}}, 2},
      {"no merge across a sparse run", {{10, 5}, {kSparse, 4}, {15, 2}}, 3},
      {"sparse runs never merge with each other", {{kSparse, 4}, {kSparse, 4}}, 2},
      {"a run after a sparse one that would continue it", {{kSparse, 1}, {0, 1}}, 2},
      {"empty runs merge where they continue", {{7, 0}, {7, 0}, {7, 3}}, 1},
      {"a length that would wrap is not merged", {{0, kQuarter}, {kQuarter, kTop}}, 2},
      {"starts past the signed range do not merge",
       {{kLargestStart, 1}, {kLargestStart + 1, 1}, {kLargestStart + 2, 1}},
       3},
      {"the largest start, continued", {{kLargestStart - 1, 1}, {kLargestStart, 1}}, 1},
      {"forty of every kind", many, 0},
  };
  for (const Case& c : kCases) {
    const ByteList direct = PairsOf(EncodeBlockRuns(c.runs));
    EXPECT_EQ(direct, ThroughRunList(c.runs)) << c.name;
    // A count of 0 beside a list that has runs means the number is not checked, as for the forty
    // runs.
    if (c.pairs == 0 && !c.runs.empty()) continue;
    // Each pair is a header, its fields, and the list a closing zero.
    std::size_t pairs = 0;
    // The two halves of a header byte hold the sizes of its fields, so a header of 0x21 is
    // followed by 1 + 2 bytes and the next pair begins 4 bytes on.
    for (std::size_t at = 0; at < direct.size() && direct[at] != 0;
         at += 1 + (direct[at] & 0xF) + (direct[at] >> 4))
      ++pairs;
    EXPECT_EQ(pairs, c.pairs) << c.name;
  }
}

}  // namespace
}  // namespace refsdig

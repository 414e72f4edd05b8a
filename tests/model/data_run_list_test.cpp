/*
 * Tests how a run list grows, is walked and is saved. AppendRun may join a run to the last one,
 * while loading and the AddUnmerged helper keep runs apart, so the expected lists depend on how
 * they were filled. The in-memory stream records the size of each read and write, which lets the
 * tests pin the order of the fields as well as the bytes. The resident list shares the format and
 * adds one trailing value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "model/data_run_lists.h"
#include "tests/model/run_testing.h"
#include "tests/support/bytes.h"
#include "tests/support/memory_stream.h"

namespace refsdig {
namespace {

using test::Bytes;
using test::MemoryStream;
using test::RunsOf;

constexpr std::int64_t kMaxStart = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinStart = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint64_t>::max();

// A run joins the last one when it starts exactly at that one's end: (10, 5) ends at 15, so (15,
// 3) gives (10, 8), while starts 14 and 16 stay apart. Sparse runs, with start -1, do not join.
// Plain arithmetic would go wrong at the limits: 2^63 - 1 plus a length of 2^63 is 2^64 - 1, the
// same bits as -1, and the lengths 2^63 - 1 and 2^64 - 1 would wrap when added.
TEST(AppendRun, MergesOnlyARunThatContinuesThePreviousOneOnDisk) {
  struct Case {
    const char* name;
    std::vector<DataRun> appended;
    std::vector<DataRun> held;
  };
  const Case kCases[] = {
      {"continues", {{10, 5}, {15, 3}}, {{10, 8}}},
      {"gap of one", {{10, 5}, {16, 3}}, {{10, 5}, {16, 3}}},
      {"overlaps", {{10, 5}, {14, 3}}, {{10, 5}, {14, 3}}},
      {"before", {{10, 5}, {2, 8}}, {{10, 5}, {2, 8}}},
      {"three in a row", {{0, 1}, {1, 1}, {2, 1}}, {{0, 3}}},
      {"not across a sparse run", {{10, 5}, {-1, 4}, {15, 2}}, {{10, 5}, {-1, 4}, {15, 2}}},
      {"sparse after sparse", {{-1, 4}, {-1, 4}}, {{-1, 4}, {-1, 4}}},
      {"up to the largest start", {{kMaxStart - 1, 1}, {kMaxStart, 1}}, {{kMaxStart - 1, 2}}},
      // The end of the last run lies past the largest start: the next
      // start would need an overflowing sum to match.
      {"end beyond the signed range",
       {{kMaxStart, 1}, {kMinStart, 1}},
       {{kMaxStart, 1}, {kMinStart, 1}}},
      {"never a sparse run into a real one",
       {{kMaxStart, std::uint64_t{1} << 63}, {-1, 4}},
       {{kMaxStart, std::uint64_t{1} << 63}, {-1, 4}}},
      {"length would wrap",
       {{0, std::uint64_t(kMaxStart)}, {kMaxStart, kMaxLength}},
       {{0, std::uint64_t(kMaxStart)}, {kMaxStart, kMaxLength}}},
  };
  for (const Case& c : kCases) {
    CReFSDataRunList list;
    // AppendRun answers true both when it joins the run and when it adds a new one.
    for (const DataRun& run : c.appended) EXPECT_TRUE(list.AppendRun(run)) << c.name;
    EXPECT_EQ(RunsOf(list), c.held) << c.name;
  }
}

TEST(RunListCursor, WalksEveryRunOnceInFileOrder) {
  CReFSDataRunList list;
  EXPECT_EQ(list.FirstRun(), nullptr);
  EXPECT_TRUE(list.AtEnd());

  test::AddUnmerged(list, {{7, 1}, {-1, 2}, {3, 4}});
  std::vector<DataRun> walked;
  // The end is tested before the pointer is used, because NextRun returns null once it steps past
  // the last run.
  for (const DataRun* run = list.FirstRun(); !list.AtEnd(); run = list.NextRun())
    walked.push_back(*run);
  EXPECT_EQ(walked, RunsOf(list));
  EXPECT_EQ(list.NextRun(), nullptr) << "stays past the end";
  EXPECT_TRUE(list.AtEnd());

  ASSERT_NE(list.FirstRun(), nullptr) << "a second walk starts over";
  EXPECT_EQ(list.FirstRun()->Start, 7);
  EXPECT_FALSE(list.AtEnd());
}

// Two runs: (0x1000, 0x10) and a sparse run of 5.
const Bytes kTwoRunsSaved = Bytes()
                                .Put<std::uint32_t>(0, 2)
                                .Put<std::int64_t>(4, 0x1000)
                                .Put<std::uint64_t>(12, 0x10)
                                .Put<std::int64_t>(20, -1)
                                .Put<std::uint64_t>(28, 5);
// One call for the four-byte count, then two eight-byte calls for each of the two runs: 36 bytes.
const std::vector<std::uint32_t> kTwoRunsCalls = {4, 8, 8, 8, 8};

TEST(SavedRunList, IsTheCountThenStartAndLengthOfEachRun) {
  CReFSDataRunList list;
  test::AddUnmerged(list, {{0x1000, 0x10}, {-1, 5}});
  MemoryStream out;
  list.Save(&out);
  EXPECT_EQ(out.Bytes(), kTwoRunsSaved.b);
  EXPECT_EQ(out.WriteCalls(), kTwoRunsCalls);

  MemoryStream empty;
  CReFSDataRunList().Save(&empty);
  EXPECT_EQ(empty.Bytes(), std::vector<std::uint8_t>(4, 0));
}

TEST(SavedRunList, LoadsAfterTheRunsHeldWithoutMerging) {
  CReFSDataRunList list;
  list.AppendRun({0x0FF0, 0x10});  // ends where the first saved run starts
  MemoryStream in(kTwoRunsSaved.b);
  list.Load(&in);
  EXPECT_EQ(RunsOf(list), (std::vector<DataRun>{{0x0FF0, 0x10}, {0x1000, 0x10}, {-1, 5}}));
  EXPECT_EQ(in.ReadCalls(), kTwoRunsCalls);

  MemoryStream zero(std::vector<std::uint8_t>(4, 0));
  // A saved count of zero adds nothing and does not clear the three runs already held.
  list.Load(&zero);
  EXPECT_EQ(list.GetRunCount(), 3u);
}

TEST(SavedRunList, ResidentListAddsItsValueAfterTheRuns) {
  CResidentNTFSDataRunList list;
  list.AppendRun({0x20, 1});
  list.SetResidentValue(0xA1B2C3D4);
  MemoryStream out;
  list.Save(&out);
  const Bytes expected = Bytes()
                             .Put<std::uint32_t>(0, 1)
                             .Put<std::int64_t>(4, 0x20)
                             .Put<std::uint64_t>(12, 1)
                             .Put<std::uint32_t>(20, 0xA1B2C3D4);
  EXPECT_EQ(out.Bytes(), expected.b);
  EXPECT_EQ(out.WriteCalls(), (std::vector<std::uint32_t>{4, 8, 8, 4}));

  CResidentNTFSDataRunList loaded;
  MemoryStream in(expected.b);
  loaded.Load(&in);
  EXPECT_EQ(RunsOf(loaded), RunsOf(list));
  EXPECT_EQ(loaded.GetResidentValue(), 0xA1B2C3D4u);
}

// A run is added after both its start and its length were read. With 12 bytes the count and start
// arrive but the length does not, so three calls add no run; with 20 bytes the fourth call, for
// the second start, falls short.
TEST(SavedRunList, LoadStopsAtTheFirstShortRead) {
  struct Case {
    const char* name;
    std::size_t keptBytes;
    std::size_t runsLoaded;
    std::size_t readCalls;
  };
  // Each read past the end delivers nothing; the count must not be taken
  // from whatever the variable held before the read.
  const Case kCases[] = {
      {"nothing", 0, 0, 1},
      {"count only", 4, 0, 2},
      {"half a run", 12, 0, 3},
      {"one run", 20, 1, 4},
  };
  for (const Case& c : kCases) {
    Bytes saved = kTwoRunsSaved;
    saved.b.resize(c.keptBytes);
    // The resident list is used because a load that went on would make one more read, for its
    // value.
    CResidentNTFSDataRunList list;
    MemoryStream in(saved.b);
    list.Load(&in);
    EXPECT_EQ(list.GetRunCount(), c.runsLoaded) << c.name;
    EXPECT_EQ(in.ReadCalls().size(), c.readCalls) << c.name << ": no resident value read";
  }
}

TEST(SavedRunList, WithoutAStreamNothingHappens) {
  CResidentNTFSDataRunList list;
  list.AppendRun({1, 1});
  list.Save(nullptr);
  list.Load(nullptr);
  EXPECT_EQ(RunsOf(list), (std::vector<DataRun>{{1, 1}}));
}

}  // namespace
}  // namespace refsdig

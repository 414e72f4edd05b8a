// A file's runs placed in the image and its bytes copied out: sparse runs,
// runs past the image's end and runs that cannot be placed at all.
#include <gtest/gtest.h>

#include <limits>

#include "host/recovery/content_copy.h"
#include "tests/host/memory_image.h"
#include "tools/sha256.h"

namespace refsdig::host {
namespace {

using test::MemoryImage;
using test::Pattern;

// 32 sectors of 512 bytes, which is where the 32 and the 96 (three clusters) in the read counts
// below come from.
constexpr std::uint64_t kCluster = 16384;

// Each run is {first cluster, cluster count}. The size is given apart from the runs, so a test can
// make them hold more or fewer bytes than the file has.
Item FileOf(std::uint64_t size, std::vector<ClusterRun> runs) {
  Item item;
  item.id = 0x60000001;
  item.size = size;
  item.attributes = 0x20;
  item.runs = std::move(runs);
  return item;
}

// The first two runs cover three clusters, which leaves 100 bytes of the size, so the last run is
// cut from five clusters to 100 bytes.
TEST(FileLayout, RunsBecomeByteRangesCutAtTheSize) {
  const PartitionGeometry geometry{1 << 20, kCluster};
  const FileLayout layout =
      LayOut(FileOf(3 * kCluster + 100, {{10, 2}, {kSparseRun, 1}, {3, 5}}), geometry);
  ASSERT_EQ(layout.runs.size(), 3u);
  EXPECT_EQ(layout.runs[0].imageOffset, (1 << 20) + 10 * kCluster);
  EXPECT_EQ(layout.runs[0].length, 2 * kCluster);
  // A hole has no image offset at all, rather than offset 0, which is a real place in the image.
  // It still takes up its cluster of the file, so the next run starts at 3 * kCluster.
  EXPECT_FALSE(layout.runs[1].imageOffset);
  EXPECT_EQ(layout.runs[1].fileOffset, 2 * kCluster);
  EXPECT_EQ(layout.runs[2].fileOffset, 3 * kCluster);
  EXPECT_EQ(layout.runs[2].length, 100u);
  EXPECT_EQ(layout.covered, 3 * kCluster + 100);
}

TEST(FileLayout, RunsThatCannotBePlacedEndTheLayout) {
  const PartitionGeometry geometry{1 << 20, kCluster};
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    ClusterRun bad;
  };
  // Each bad run would pass for a plausible range if the arithmetic were left to wrap. In the last
  // case the start is 2^50 - 1: times 16384 it still fits, as 2^64 - 16384, and only adding the
  // partition's 1 MiB wraps it, to 1032192.
  const Case cases[] = {
      {"start times cluster size wraps", {huge, 1}},
      {"count times cluster size wraps", {0, ~0ull}},
      {"negative start other than sparse", {-5, 1}},
      {"start plus partition offset wraps", {static_cast<std::int64_t>(~0ull / kCluster), 1}},
  };
  for (const Case& c : cases) {
    // The size of ten clusters is more than the runs hold, so it is not what cuts the layout. The
    // good run after the bad one must be dropped too, leaving just the first cluster.
    const FileLayout layout = LayOut(FileOf(10 * kCluster, {{1, 1}, c.bad, {2, 1}}), geometry);
    EXPECT_EQ(layout.runs.size(), 1u) << c.name;
    EXPECT_EQ(layout.covered, kCluster) << c.name;
  }
}

TEST(CopyContent, WritesSparseAsZerosAndStopsAtTheImageEnd) {
  const std::vector<std::uint8_t> bytes = Pattern(4 * kCluster + 500);
  MemoryImage image(bytes);
  const PartitionGeometry geometry{0, kCluster};
  std::vector<std::uint8_t> out;
  const auto sink = [&out](std::span<const std::uint8_t> chunk) {
    out.insert(out.end(), chunk.begin(), chunk.end());
    return true;
  };

  // Whole: cluster 1, a hole, cluster 3.
  const CopyResult whole =
      CopyContent(image, FileOf(3 * kCluster, {{1, 1}, {kSparseRun, 1}, {3, 1}}), geometry, sink);
  std::vector<std::uint8_t> expected(bytes.begin() + kCluster, bytes.begin() + 2 * kCluster);
  // Growing the vector by one cluster of zeros stands for the hole between the two clusters read
  // from the image.
  expected.resize(2 * kCluster, 0);
  expected.insert(expected.end(), bytes.begin() + 3 * kCluster, bytes.begin() + 4 * kCluster);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(whole.sha256, mkimage::Sha256Hex(expected));

  // Past the end: cluster 4 holds only 500 bytes of the image.
  out.clear();
  const CopyResult cut = CopyContent(image, FileOf(kCluster + 1000, {{3, 2}}), geometry, sink);
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.written, kCluster + 500);
  EXPECT_EQ(out, std::vector<std::uint8_t>(bytes.begin() + 3 * kCluster, bytes.end()));
  // The hash covers the bytes handed to the sink, even when the copy falls short of the size.
  EXPECT_EQ(cut.sha256, mkimage::Sha256Hex(out));

  // Runs that end before the size.
  out.clear();
  const CopyResult few = CopyContent(image, FileOf(2 * kCluster, {{0, 1}}), geometry, sink);
  EXPECT_FALSE(few.complete);
  EXPECT_EQ(few.written, kCluster);
}

// What a file's runs hold in `bytes`, sparse runs as zeros, with the
// ranges given zeroed too.
std::vector<std::uint8_t> Expected(const std::vector<std::uint8_t>& bytes, const Item& item,
                                   const PartitionGeometry& geometry,
                                   const std::vector<UnreadableRange>& zeroed, std::uint64_t upTo) {
  std::vector<std::uint8_t> expected;
  // Uses LayOut itself, so a mistake in the layout would not show here; the FileLayout tests check
  // that against fixed numbers.
  for (const ByteRun& run : LayOut(item, geometry).runs) {
    for (std::uint64_t i = 0; i < run.length; ++i) {
      // A hole is given the offset just past the image, so the bounds check on the next line turns
      // it into zeros as well.
      const std::uint64_t at = run.imageOffset ? *run.imageOffset + i : bytes.size();
      expected.push_back(at < bytes.size() ? bytes[at] : std::uint8_t{0});
    }
  }
  // Ranges are in file bytes and must lie within what the runs cover, because the fill does not
  // check.
  for (const UnreadableRange& range : zeroed)
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(range.fileOffset), range.length, 0);
  // Drops the zeros pushed for bytes past the image's end, which a short copy never writes.
  expected.resize(upTo);
  return expected;
}

TEST(CopyContent, UnreadableSectorsBecomeZerosAndTheCopyGoesOn) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::vector<std::uint8_t> bytes = Pattern(4 * kMiB + 500);
  const PartitionGeometry geometry{0, kCluster};
  struct Fail {
    // In image bytes, while the unreadable ranges expected below are in file bytes: a failure at
    // kCluster is file offset 0 when the run starts at cluster 1.
    std::uint64_t offset;
    std::uint64_t length;
    int times = -1;
  };
  struct Case {
    const char* name;
    std::uint64_t size;
    std::vector<ClusterRun> runs;
    std::vector<Fail> fails;  // image bytes
    std::vector<UnreadableRange> unreadable;
    std::uint64_t written;
    // Stays true when sectors were replaced by zeros; it is false only in the case where the image
    // ends before the file does.
    bool complete;
    std::size_t reads;  // of the image
  };
  // Clusters 1-3 as one run: 96 sectors, read at once unless a read fails.
  const std::uint64_t three = 3 * kCluster;
  const std::uint64_t wholeMiB = kMiB / kCluster;
  // A count of 99 is three reads of the whole run, then one for each of its 96 sectors. Bad ranges
  // widen to whole sectors: file bytes 20000 to 24096 become 19968 to 24576, which is 4608 bytes.
  // The size still cuts them, so a last sector missing 100 bytes counts as 412. The two-chunk case
  // reads each MiB apart, 3 + 2048 times, yet reports one range across the boundary.
  const Case cases[] = {
      {"nothing fails: one read", three, {{1, 3}}, {}, {}, three, true, 1},
      {"a sector at the start", three, {{1, 3}}, {{kCluster, 512}}, {{0, 512}}, three, true, 99},
      {"a sector in the middle",
       three,
       {{1, 3}},
       {{kCluster + 8192, 512}},
       {{8192, 512}},
       three,
       true,
       99},
      {"the last sector, cut at the size",
       three - 100,
       {{1, 3}},
       {{4 * kCluster - 512, 512}},
       {{three - 512, 412}},
       three - 100,
       true,
       99},
      {"4 KiB off the sector grid: the sectors it touches",
       three,
       {{1, 3}},
       {{kCluster + 20000, 4096}},
       {{19968, 4608}},
       three,
       true,
       99},
      {"fails the first time: read again whole",
       three,
       {{1, 3}},
       {{kCluster + 8192, 512, 1}},
       {},
       three,
       true,
       2},
      {"fails as often as it is tried again: still read whole",
       three,
       {{1, 3}},
       {{kCluster + 8192, 512, static_cast<int>(kReadRetries)}},
       {},
       three,
       true,
       1 + kReadRetries},
      {"two bad ranges",
       three,
       {{1, 3}},
       {{kCluster + 512, 512}, {3 * kCluster, 1024}},
       {{512, 512}, {2 * kCluster, 1024}},
       three,
       true,
       99},
      {"a sparse run beside a bad one: the hole is never read",
       three,
       {{1, 1}, {kSparseRun, 1}, {3, 1}},
       {{3 * kCluster, 512}},
       {{2 * kCluster, 512}},
       three,
       true,
       1 + 3 + 32},
      {"every sector fails",
       kCluster,
       {{2, 1}},
       {{0, 4 * kMiB}},
       {{0, kCluster}},
       kCluster,
       true,
       3 + 32},
      {"bad sectors on both sides of a chunk's end merge",
       2 * kMiB,
       {{static_cast<std::int64_t>(wholeMiB), 2 * wholeMiB}},
       {{2 * kMiB - 512, 1024}},
       {{kMiB - 512, 1024}},
       2 * kMiB,
       true,
       2 * (3 + kMiB / 512)},
      {"a bad sector, then the image ends: short",
       4 * kCluster,
       {{static_cast<std::int64_t>(4 * wholeMiB) - 3, 4}},
       {{4 * kMiB - 3 * kCluster, 512}},
       {{0, 512}},
       3 * kCluster + 500,
       false,
       3 + 3 * kCluster / 512 + 1},
  };
  for (const Case& c : cases) {
    // A fresh image for each case, so neither the failures nor the read count carry over.
    MemoryImage image(bytes);
    for (const Fail& fail : c.fails) image.FailRange(fail.offset, fail.length, fail.times);
    std::vector<std::uint8_t> out;
    const Item item = FileOf(c.size, c.runs);
    const CopyResult copy = CopyContent(image, item, geometry, [&out](auto chunk) {
      out.insert(out.end(), chunk.begin(), chunk.end());
      return true;
    });
    EXPECT_EQ(copy.complete, c.complete) << c.name;
    EXPECT_EQ(copy.written, c.written) << c.name;
    EXPECT_EQ(copy.unreadable, c.unreadable) << c.name;
    EXPECT_EQ(copy.unreadableLeftOut, 0u) << c.name;
    std::uint64_t zeroed = 0;
    for (const UnreadableRange& range : c.unreadable) zeroed += range.length;
    EXPECT_EQ(copy.unreadableBytes, zeroed) << c.name;
    EXPECT_EQ(image.Reads(), c.reads) << c.name;
    const std::vector<std::uint8_t> expected =
        Expected(bytes, item, geometry, c.unreadable, c.written);
    EXPECT_TRUE(out == expected) << c.name;
    // The zeros written for unreadable sectors are part of the hash.
    EXPECT_EQ(copy.sha256, mkimage::Sha256Hex(expected)) << c.name;
  }
}

TEST(CopyContent, KeepsABoundedNumberOfUnreadableRanges) {
  // Every other sector fails: more ranges than are kept.
  const std::uint64_t sectors = 2 * kMaxUnreadableRanges + 20;
  MemoryImage image(Pattern(static_cast<std::size_t>(sectors * 512)));
  // The good sector between two bad ones keeps them from merging into one range.
  for (std::uint64_t s = 0; s < sectors; s += 2) image.FailRange(s * 512, 512);
  const CopyResult copy =
      CopyContent(image, FileOf(sectors * 512, {{0, (sectors * 512 + kCluster - 1) / kCluster}}),
                  {0, kCluster}, [](auto) { return true; });
  EXPECT_TRUE(copy.complete);
  ASSERT_EQ(copy.unreadable.size(), kMaxUnreadableRanges);
  // The first ranges are the ones kept. Bad sectors are the even ones, so the last range kept, at
  // index kMaxUnreadableRanges - 1, starts at twice that many sectors.
  EXPECT_EQ(copy.unreadable.back(), (UnreadableRange{2 * (kMaxUnreadableRanges - 1) * 512, 512}));
  EXPECT_EQ(copy.unreadableLeftOut, sectors / 2 - kMaxUnreadableRanges);
  // The byte total still includes the ten ranges that were left out of the list.
  EXPECT_EQ(copy.unreadableBytes, sectors / 2 * 512);
}

}  // namespace
}  // namespace refsdig::host

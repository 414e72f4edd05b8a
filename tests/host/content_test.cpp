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

constexpr std::uint64_t kCluster = 16384;

Item FileOf(std::uint64_t size, std::vector<ClusterRun> runs) {
  Item item;
  item.id = 0x60000001;
  item.size = size;
  item.attributes = 0x20;
  item.runs = std::move(runs);
  return item;
}

TEST(FileLayout, RunsBecomeByteRangesCutAtTheSize) {
  const PartitionGeometry geometry{1 << 20, kCluster};
  const FileLayout layout =
      LayOut(FileOf(3 * kCluster + 100, {{10, 2}, {kSparseRun, 1}, {3, 5}}), geometry);
  ASSERT_EQ(layout.runs.size(), 3u);
  EXPECT_EQ(layout.runs[0].imageOffset, (1 << 20) + 10 * kCluster);
  EXPECT_EQ(layout.runs[0].length, 2 * kCluster);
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
  const Case cases[] = {
      {"start times cluster size wraps", {huge, 1}},
      {"count times cluster size wraps", {0, ~0ull}},
      {"negative start other than sparse", {-5, 1}},
      {"start plus partition offset wraps", {static_cast<std::int64_t>(~0ull / kCluster), 1}},
  };
  for (const Case& c : cases) {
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
  EXPECT_EQ(cut.sha256, mkimage::Sha256Hex(out));

  // Runs that end before the size.
  out.clear();
  const CopyResult few = CopyContent(image, FileOf(2 * kCluster, {{0, 1}}), geometry, sink);
  EXPECT_FALSE(few.complete);
  EXPECT_EQ(few.written, kCluster);

  // A read error ends the copy where it happens.
  image.FailFrom(kCluster);
  out.clear();
  const CopyResult failed = CopyContent(image, FileOf(kCluster, {{2, 1}}), geometry, sink);
  EXPECT_FALSE(failed.complete);
  EXPECT_EQ(failed.written, 0u);
}

}  // namespace
}  // namespace refsdig::host

// A file's runs placed in the image and its bytes copied out: sparse runs,
// runs past the image's end and runs that cannot be placed at all.
#include <gtest/gtest.h>

#include <limits>

#include "host/recovery/content_copy.h"
#include "host/recovery/sha256.h"
#include "tests/host/memory_image.h"

namespace refsdig::host {
namespace {

using test::MemoryImage;
using test::Pattern;

constexpr std::uint64_t kCluster = 16384;

std::string Sha(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return hash.FinishHex();
}

Item FileOf(std::uint64_t size, std::vector<ClusterRun> runs) {
  Item item;
  item.id = 0x60000001;
  item.size = size;
  item.attributes = 0x20;
  item.runs = std::move(runs);
  return item;
}

TEST(Sha256, KnownDigestsInAnyChunking) {
  EXPECT_EQ(Sha({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(Sha({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string two =
      "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";  // 56 bytes: two pad blocks
  EXPECT_EQ(Sha({reinterpret_cast<const std::uint8_t*>(two.data()), two.size()}),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const std::vector<std::uint8_t> million(1000000, 'a');
  Sha256 chunked;
  for (std::size_t at = 0; at < million.size(); at += 997)
    chunked.Update(std::span(million).subspan(at, std::min<std::size_t>(997, million.size() - at)));
  EXPECT_EQ(chunked.FinishHex(),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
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
  EXPECT_EQ(whole.sha256, Sha(expected));

  // Past the end: cluster 4 holds only 500 bytes of the image.
  out.clear();
  const CopyResult cut = CopyContent(image, FileOf(kCluster + 1000, {{3, 2}}), geometry, sink);
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.written, kCluster + 500);
  EXPECT_EQ(out, std::vector<std::uint8_t>(bytes.begin() + 3 * kCluster, bytes.end()));
  EXPECT_EQ(cut.sha256, Sha(out));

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

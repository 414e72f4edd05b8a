#include <gtest/gtest.h>

#include "complete/file_extents.h"
#include "tests/complete/refs_builder.h"

namespace refsdig {
namespace {

using test::Bytes;

ByteView View(const Bytes& b) { return ByteView(b.data(), b.size()); }

void PutNode(Bytes& b, std::size_t at, std::uint32_t indexStart, std::uint32_t count,
             std::uint32_t indexEnd) {
  b.Put<std::uint32_t>(at, 32).Put<std::uint32_t>(at + 16, indexStart);
  b.Put<std::uint32_t>(at + 20, count).Put<std::uint32_t>(at + 24, indexEnd);
}

void PutBytes(Bytes& b, std::size_t at, const Bytes& what) {
  for (std::size_t i = 0; i < what.size(); ++i) b.Put<std::uint8_t>(at + i, what.b[i]);
}

// An index entry: a bare entry header whose value is the reference behind it.
Bytes Reference(std::uint64_t block) {
  Bytes r(40);
  r.Put<std::uint32_t>(0, 16).Put<std::uint16_t>(4, 16).Put<std::uint16_t>(10, 16);
  r.Put<std::uint64_t>(16, block).Put<std::uint64_t>(24, test::kChecksumInfoV1);
  return r;
}

struct Gathered {
  BlockRuns runs;
  ChildBlocks children;
};

Gathered GatherNode(const Bytes& b, std::size_t at) {
  Gathered g;
  VisitBudget budget;
  g.runs = GatherNodeExtents(View(b), at, g.children, budget);
  return g;
}

TEST(GatherNodeExtents, TellsLeavesFromIndexNodes) {
  // Element count 0: records, or references, back to back behind the header.
  Bytes leaf(4096);
  PutNode(leaf, 0, 0, 0, 0);
  PutBytes(leaf, 32, test::ExtentRecord(100, 4));
  PutBytes(leaf, 80, test::ExtentRecord(200, 8));
  Gathered g = GatherNode(leaf, 0);
  EXPECT_EQ(g.runs, (BlockRuns{{100, 4}, {200, 8}}));
  EXPECT_TRUE(g.children.empty());

  // An index with three references, listed by the key index out of their
  // byte order.
  Bytes index(4096);
  PutNode(index, 0, 512, 3, 520);
  PutBytes(index, 100, Reference(70));
  PutBytes(index, 200, Reference(71));
  PutBytes(index, 300, Reference(72));
  index.Put<std::uint32_t>(512, 300).Put<std::uint32_t>(516, 100).Put<std::uint32_t>(520, 200);
  g = GatherNode(index, 0);
  EXPECT_TRUE(g.runs.empty());
  EXPECT_EQ(g.children, (ChildBlocks{72, 70, 71}));

  // One record and one reference: a leaf; the reference is not a child.
  Bytes mixed(4096);
  PutNode(mixed, 0, 512, 2, 516);
  PutBytes(mixed, 100, test::ExtentRecord(9, 1));
  PutBytes(mixed, 200, Reference(73));
  mixed.Put<std::uint32_t>(512, 200).Put<std::uint32_t>(516, 100);
  g = GatherNode(mixed, 0);
  EXPECT_EQ(g.runs, (BlockRuns{{9, 1}}));
  EXPECT_TRUE(g.children.empty());

  // The inline index form: entries with their references behind them.
  Bytes inlineIndex(4096);
  PutNode(inlineIndex, 0, 0, 0, 0);
  PutBytes(inlineIndex, 32, Reference(80));
  PutBytes(inlineIndex, 72, Reference(81));
  g = GatherNode(inlineIndex, 0);
  EXPECT_TRUE(g.runs.empty());
  EXPECT_EQ(g.children, (ChildBlocks{80, 81}));
}

TEST(GatherNodeExtents, TakesExtentsOfAnySizeWithoutAVolumeBound) {
  Bytes leaf(4096);
  PutNode(leaf, 0, 0, 0, 0);
  PutBytes(leaf, 32, test::ExtentRecord(0x7000000000, 0x100000));
  EXPECT_EQ(GatherNode(leaf, 0).runs, (BlockRuns{{0x7000000000, 0x100000}}));
}

TEST(GatherNodeExtents, EndsAtTheBlockWhateverTheCountsSay) {
  // 2^32 - 1 elements and a table positioned near the end: only what lies
  // inside the view is read.
  Bytes b(4096);
  PutNode(b, 4000, 40, 0xFFFFFFFF, 0xFFFFFFFF);
  const Gathered g = GatherNode(b, 4000);
  EXPECT_TRUE(g.runs.empty());
  EXPECT_TRUE(g.children.empty());
}

TEST(GatherFileExtents, FollowsEachTableElementToItsNode) {
  // A file record's extent table: two elements whose entries' values lead
  // to a leaf and to an index node.
  Bytes b(8192);
  const std::size_t t = 0;
  PutNode(b, t, 32 + 2 * 200, 2, 32 + 2 * 200 + 4);
  for (int k = 0; k < 2; ++k) {
    const std::size_t entry = 32 + 200 * k;
    b.Put<std::uint32_t>(entry, 200).Put<std::uint16_t>(entry + 4, 16);
    b.Put<std::uint16_t>(entry + 6, 8).Put<std::uint16_t>(entry + 10, 24);
    b.Put<std::uint32_t>(entry + 12, 40);
    b.Put<std::uint32_t>(entry + 24, 0x28);  // the node lies behind the 40-byte header
    b.Put<std::uint32_t>(32 + 2 * 200 + 4 * k, static_cast<std::uint32_t>(entry));
  }
  const std::size_t leaf = 32 + 24 + 40;
  PutNode(b, leaf, 0, 0, 0);
  PutBytes(b, leaf + 32, test::ExtentRecord(5, 2));
  const std::size_t index = 232 + 24 + 40;
  PutNode(b, index, 0, 0, 0);
  PutBytes(b, index + 32, Reference(90));

  ChildBlocks children{1};  // appended to, not replaced
  BlockRuns runs{{7, 7}};   // replaced: a buffer reused from the file before
  VisitBudget budget;
  GatherFileExtents(View(b), t, runs, children, budget);
  EXPECT_EQ(runs, (BlockRuns{{5, 2}}));
  EXPECT_EQ(children, (ChildBlocks{1, 90}));
}

TEST(GatherFileExtents, StaysLinearOnTablesThatPointAtOneNodeOverAndOver) {
  // Every element of the table, and of the node, names the same structures
  // again: without a limit this is a cubic amount of work in the block.
  Bytes b(test::kBlockBytes);
  const std::uint32_t tableIndex = 8192;
  PutNode(b, 0, tableIndex, 2048, tableIndex + 4 * 2047);
  b.Put<std::uint32_t>(64, 100).Put<std::uint16_t>(68, 16).Put<std::uint16_t>(70, 8);
  b.Put<std::uint16_t>(74, 24).Put<std::uint32_t>(76, 40).Put<std::uint32_t>(88, 0x28);
  const std::uint32_t node = 64 + 24 + 40;
  const std::uint32_t nodeIndex = 4096;
  PutNode(b, node, nodeIndex - node, 1024, nodeIndex - node + 4 * 1023);
  PutBytes(b, 1024, test::ExtentRecord(1, 1));
  for (std::uint32_t i = 0; i < 2048; ++i) b.Put<std::uint32_t>(tableIndex + 4 * i, 64);
  for (std::uint32_t i = 0; i < 1024; ++i) b.Put<std::uint32_t>(nodeIndex + 4 * i, 1024 - node);

  ChildBlocks children;
  VisitBudget budget;
  BlockRuns runs;
  GatherFileExtents(View(b), 0, runs, children, budget);
  EXPECT_FALSE(runs.empty());
  EXPECT_LE(runs.size(), VisitBudget::kVisitsPerBlock);
  // A second file in the same block gets nothing more from a spent budget.
  GatherFileExtents(View(b), 0, runs, children, budget);
  EXPECT_TRUE(runs.empty());
}

TEST(RunsCoverSize, ComparesWithoutOverflow) {
  struct Case {
    std::uint64_t blocks, bytesPerBlock, size;
    bool covered;
  };
  const Case kCases[] = {
      {1, 16384, 16384, true},
      {1, 16384, 16385, false},
      {1, 16384, 100000, false},
      {7, 16384, 100000, true},
      {0, 16384, 0, true},
      {UINT64_MAX, 16384, UINT64_MAX, true},
      {1ull << 50, 16384, UINT64_MAX, true},
      {(1ull << 50) - 1, 16384, UINT64_MAX, false},
      {5, 0, 1, false},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(RunsCoverSize(c.blocks, c.bytesPerBlock, c.size), c.covered)
        << c.blocks << " " << c.bytesPerBlock << " " << c.size;
  EXPECT_EQ(AddBlockCounts(UINT64_MAX - 1, 5), UINT64_MAX);
}

}  // namespace
}  // namespace refsdig

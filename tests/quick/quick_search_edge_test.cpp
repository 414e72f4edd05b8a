// The quick search's refusals, on devices built in memory.
#include <gtest/gtest.h>

#include <memory>

#include "quick/quick_search.h"
#include "refsdig/refsdig.h"
#include "registry/shared_registries.h"
#include "tests/complete/refs_builder.h"
#include "tests/support/bytes.h"
#include "tests/support/memory_device.h"
#include "tests/support/recording_receiver.h"

namespace refsdig {
namespace {

using test::Bytes;
using test::MemoryDevice;

class Running final : public IProgress {
 public:
  std::int32_t ReportProgress(ProgressReport*) override { return 0; }
  std::int32_t IsActive() override { return 1; }
  std::int32_t GetRunState() override { return 1; }
  void Reserved4() override {}
};

Bytes BootSector(std::uint32_t bytesPerSector, std::uint32_t sectorsPerCluster) {
  Bytes b(512 * 64);
  b.PutText(3, "ReFS").PutText(16, "FSRS");
  b.Put<std::uint16_t>(20, 512);
  b.Put<std::int64_t>(24, 64);
  b.Put<std::uint32_t>(32, bytesPerSector).Put<std::uint32_t>(36, sectorsPerCluster);
  return b;
}

TEST(QuickSearchRefusals, NoRecordIsMadeWithoutBlocksToWalk) {
  QuickResultCache cache;
  IdRegistry ids;
  cache.AddLiveId(99);  // left by an earlier search
  CReFSQuickSearch search({cache, ids});
  Running progress;
  MemoryDevice foreign(std::vector<std::uint8_t>(512 * 64), 512);
  EXPECT_EQ(search.Search(&foreign, &progress), 0x4B0015u);
  EXPECT_FALSE(cache.IsLiveId(99)) << "the registries were reset first";
  PartitionList found;
  search.GetFoundPartitions(found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], nullptr) << "no record before a boot sector was found";

  // 32 KiB sectors pass the boot sector check but hold no whole block.
  MemoryDevice huge(BootSector(32768, 2).b, 512);
  EXPECT_EQ(search.Search(&huge, &progress), 0x4B0015u);
  found.clear();
  search.GetFoundPartitions(found);
  EXPECT_EQ(found[0], nullptr);
}

TEST(QuickSearchRefusals, MissingArgumentsChangeNothing) {
  QuickResultCache cache;
  IdRegistry ids;
  cache.AddLiveId(7);
  CReFSQuickSearch search({cache, ids});
  Running progress;
  MemoryDevice device(BootSector(512, 128).b, 512);
  EXPECT_EQ(search.Search(nullptr, &progress), 0x3B0005u);
  EXPECT_EQ(search.Search(&device, nullptr), 0x3B0005u);
  EXPECT_TRUE(cache.IsLiveId(7));
  EXPECT_TRUE(device.ReadLog().empty());
}

TEST(QuickSearchRefusals, AnUnreadableSuperblockEndsTheSearchWithTheReadStatus) {
  MemoryDevice device(BootSector(512, 128).b, 512);
  device.FailSector(960);
  CReFSQuickSearch search;
  Running progress;
  EXPECT_EQ(search.Search(&device, &progress), 0x21000Eu);
  EXPECT_EQ(search.SectorsPerBlock(), 32u);
  EXPECT_EQ(search.SuperblockSector(), 960u);
}

TEST(QuickSearchRefusals, FactoryStoresAndReturnsTheController) {
  IQuickFileSystemSearchController* slot = nullptr;
  IQuickFileSystemSearchController* made = KyCreateReFSQuickSearcher(&slot);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made, slot);
  made->SetHostData(&slot);
  EXPECT_EQ(made->HostData, &slot);
  delete made;
  std::unique_ptr<IQuickFileSystemSearchController> unslotted(KyCreateReFSQuickSearcher(nullptr));
  EXPECT_NE(unslotted, nullptr) << "a missing slot is not written";
}

// One block of a walkable volume whose key index names one file entry
// thousands of times, whose extent table names one extent node as often,
// and whose node names one extent record as often: decoded naively that is
// elements^3 runs. The element value 32 serves all three, since each is
// relative to its own node and every first entry lies 32 bytes in.
TEST(QuickSearchBounds, OneBlockNamingOneEntryOverAndOverStaysSmall) {
  constexpr std::uint64_t kSectors = 4000;  // 125 blocks
  constexpr std::uint32_t kElements = 3000;
  test::Disk disk(512, kSectors);
  disk.At(0, test::BootSector(512, kSectors));
  const test::WalkStart start = test::MakeWalkStart({40});
  disk.At(30 * 32, start.superblock).At(31 * 32, start.firstCheckpoint);
  disk.At(32 * 32, start.secondCheckpoint).At(33 * 32, start.objectTable);
  Bytes block = test::TableBlock(40, test::kRootObject)
                    .Live(test::FileEntry({test::kRootObject, 1, u"f", 16384, 0x20, 5, {{100, 1}}}))
                    .Build();
  const std::size_t node = test::TableBlock::kNodeAt;
  const std::size_t index = node + block.Get<std::uint32_t>(node + 16);
  for (std::uint32_t i = 0; i < kElements; ++i) block.Put<std::uint32_t>(index + 4 * i, 32);
  auto nameIndex = [&](std::size_t header) {
    const auto start = static_cast<std::uint32_t>(index - header);
    block.Put<std::uint32_t>(header + 16, start).Put<std::uint32_t>(header + 20, kElements);
    block.Put<std::uint32_t>(header + 24, start + 4 * (kElements - 1));
  };
  const std::size_t entry = node + 32;
  const std::size_t record = entry + block.Get<std::uint16_t>(entry + 10);
  const std::size_t table = record + 112;
  const std::size_t tableEntry = table + 32;
  const std::size_t extentNode = tableEntry + block.Get<std::uint16_t>(tableEntry + 10) + 40;
  nameIndex(node);
  nameIndex(table);
  nameIndex(extentNode);
  disk.At(40 * 32, block);

  MemoryDevice device(disk.bytes, 512);
  Running progress;
  test::RecordingReceiver receiver;
  QuickResultCache cache;
  IdRegistry ids;
  CReFSQuickSearch search({cache, ids});
  search.SetNodeReceiver(&receiver);
  EXPECT_EQ(search.Search(&device, &progress), 0u);
  std::size_t files = 0;
  for (const test::ReceivedNode& n : receiver.log) {
    if (n.name != "f") continue;
    ++files;
    // No more runs than the volume has blocks, and the record's own first.
    ASSERT_FALSE(n.runs.empty());
    EXPECT_LE(n.runs.size(), kSectors / 32);
    EXPECT_EQ(n.runs.front().Start, 100);
  }
  EXPECT_EQ(files, 1u) << "the entry is decoded once, however often the index names it";
}

}  // namespace
}  // namespace refsdig

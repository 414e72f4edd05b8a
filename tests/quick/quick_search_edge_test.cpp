// The quick search's refusals, on devices built in memory.
#include <gtest/gtest.h>

#include <memory>

#include "quick/quick_search.h"
#include "refsdig/refsdig.h"
#include "registry/shared_registries.h"
#include "tests/support/bytes.h"
#include "tests/support/memory_device.h"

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
  GetQuickResultCache().AddLiveId(99);  // left by an earlier search
  CReFSQuickSearch search;
  Running progress;
  MemoryDevice foreign(std::vector<std::uint8_t>(512 * 64), 512);
  EXPECT_EQ(search.Search(&foreign, &progress), 0x4B0015u);
  EXPECT_FALSE(GetQuickResultCache().IsLiveId(99)) << "the registries were reset first";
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
  GetQuickResultCache().AddLiveId(7);
  CReFSQuickSearch search;
  Running progress;
  MemoryDevice device(BootSector(512, 128).b, 512);
  EXPECT_EQ(search.Search(nullptr, &progress), 0x3B0005u);
  EXPECT_EQ(search.Search(&device, nullptr), 0x3B0005u);
  EXPECT_TRUE(GetQuickResultCache().IsLiveId(7));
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

}  // namespace
}  // namespace refsdig

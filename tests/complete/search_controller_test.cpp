#include <gtest/gtest.h>

#include <random>

#include "complete/search_controller.h"
#include "registry/shared_registries.h"
#include "tests/complete/refs_builder.h"
#include "tests/complete/search_fixture.h"

namespace refsdig {
namespace {

using test::Bytes;
using test::DirectoryEntry;
using test::Disk;
using test::FileEntry;
using test::MemoryDevice;
using test::TableBlock;

constexpr std::uint64_t kDocs = 0x701;
constexpr std::uint64_t kRootObject = test::kRootObject;
constexpr std::uint64_t kVolumeA = 64;  // first sectors of the two volumes
constexpr std::uint64_t kVolumeB = 8200;
constexpr std::uint64_t kSectorsPerBlock = 32;

std::uint64_t BlockSector(std::uint64_t volume, std::uint64_t block) {
  return volume + block * kSectorsPerBlock;
}

// Two volumes with the same block numbers in use, noise, a stale copy of a
// table, files in slack and files whose runs lie in child blocks.
std::vector<std::uint8_t> TwoVolumeDisk() {
  Disk disk(512, 12000);
  std::mt19937 noise(7);
  for (std::uint64_t i = 3000 * 512; i < 3600 * 512; ++i)
    disk.bytes[i] = static_cast<std::uint8_t>(noise());
  disk.At(kVolumeA, test::BootSector(512, 8000));
  disk.At(BlockSector(kVolumeA, 40),
          TableBlock(40, kDocs)
              .Live(DirectoryEntry({kDocs, kRootObject, u"Docs"}))
              .Live(FileEntry({kDocs, 1, u"a.txt", 1000, 0x20, 5, {{100, 1}}}))
              .Slack(FileEntry({kDocs, 2, u"old.txt", 2000, 0x20, 5, {{200, 1}}}))
              .Build());
  disk.At(BlockSector(kVolumeA, 41),
          TableBlock(41, kRootObject)
              .Live(FileEntry({kRootObject, 3, u"top.bin", 3 * 16384, 0x20, 5, {}, {45}}))
              .Build());
  disk.At(BlockSector(kVolumeA, 45),
          TableBlock(45, kRootObject).Live(test::ExtentRecord(300, 3)).Build());
  // An older copy of the Docs table, in a block of its own.
  disk.At(BlockSector(kVolumeA, 70),
          TableBlock(70, kDocs)
              .Live(DirectoryEntry({kDocs, kRootObject, u"Docs"}))
              .Live(FileEntry({kDocs, 1, u"a.txt", 500, 0x20, 4, {{90, 1}}}))
              .Build());

  // A second volume, found by its blocks alone, whose child block 45 holds
  // other runs.
  disk.At(BlockSector(kVolumeB, 41),
          TableBlock(41, kRootObject)
              .Live(FileEntry({kRootObject, 3, u"other.bin", 2 * 16384, 0x20, 5, {}, {45}}))
              .Build());
  disk.At(BlockSector(kVolumeB, 45),
          TableBlock(45, kRootObject).Live(test::ExtentRecord(600, 2)).Build());
  return disk.bytes;
}

class SearchControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetQuickResultCache();
    ResetIdRegistry();
  }
  void TearDown() override {
    ResetQuickResultCache();
    ResetIdRegistry();
  }
};

TEST_F(SearchControllerTest, FindsBothVolumesAndEveryItem) {
  MemoryDevice device(test::PadTo(TwoVolumeDisk(), 512 * 100), 512);
  test::TakingReceiver receiver;
  const test::SearchResult r = test::RunSearch(device, 100, receiver);
  ASSERT_TRUE(r.fedAll);
  ASSERT_EQ(r.partitions.size(), 2u);
  // The boot-sector volume: its items, confirmed by its blocks, its size as
  // the boot sector gives it. The other is as large as its highest block.
  EXPECT_EQ(r.partitions[0],
            "start 64 size 8000 blocks 250 flags 3 files 4 dirs 2 score 90 adopted 0 spc 32");
  EXPECT_EQ(r.partitions[1],
            "start 8200 size 1312 blocks 41 flags 2 files 1 dirs 0 score 40 adopted 0 spc 32");
  EXPECT_EQ(receiver.rootCalls, 1);
  // Every sighting, the root first; later copies wait for assembly.
  EXPECT_EQ(r.added, (std::vector<std::string>{
                         "2<1 Docs d1 s0", "1610612737<2 a.txt d1 s1000 100+1",
                         "1610612738<2 old.txt d1 s2000 200+1", "1610612739<1 top.bin d1 s49152",
                         "1610612740<1 other.bin d1 s32768"}));
  // The best copy of each: the newer, larger a.txt; top.bin and other.bin
  // with the runs of their own volume's block 45.
  EXPECT_EQ(r.committed,
            (std::vector<std::string>{"2<1 Docs d1 s0 @64", "1610612737<2 a.txt d1 s1000 100+1 @64",
                                      "1610612738<2 old.txt d1 s2000 200+1 @64",
                                      "1610612739<1 top.bin d1 s49152 300+3 @64",
                                      "1610612740<1 other.bin d1 s32768 600+2 @8200"}));
}

TEST_F(SearchControllerTest, ResultsDoNotDependOnTheFeedSize) {
  // Blocks across range boundaries are found exactly once, whatever the
  // ranges; tails carried into ranges of one sector overlap the headroom.
  test::TakingReceiver reference;
  MemoryDevice device(test::PadTo(TwoVolumeDisk(), 512 * 100), 512);
  const test::SearchResult expected = test::RunSearch(device, 100, reference);
  // 2048 sectors are one piece of a range; 2049 and 5000 are read and
  // scanned in several, the last one short.
  for (const std::int32_t sectorsPerFeed : {1, 7, 32, 33, 1000, 2048, 2049, 5000}) {
    ResetQuickResultCache();
    MemoryDevice padded(test::PadTo(TwoVolumeDisk(), 512 * sectorsPerFeed), 512);
    test::TakingReceiver receiver;
    const test::SearchResult r = test::RunSearch(padded, sectorsPerFeed, receiver);
    EXPECT_TRUE(r.fedAll) << sectorsPerFeed;
    EXPECT_EQ(r.partitions, expected.partitions) << sectorsPerFeed;
    EXPECT_EQ(r.added, expected.added) << sectorsPerFeed;
    EXPECT_EQ(r.committed, expected.committed) << sectorsPerFeed;
  }
}

TEST_F(SearchControllerTest, ReadsALongRangeInPiecesAndKeepsThoseBeforeAFailure) {
  test::TakingReceiver reference;
  MemoryDevice whole(TwoVolumeDisk(), 512);
  const test::SearchResult expected = test::RunSearch(whole, 12000, reference);
  ResetQuickResultCache();
  // Past every structure of the disk, in its last piece.
  MemoryDevice device(TwoVolumeDisk(), 512);
  device.FailSector(11000);
  test::TakingReceiver receiver;
  auto* controller = new CReFSSearchController;
  test::Controller owner(controller);
  controller->SetNodeReceiver(&receiver);
  controller->SetDevice(&device);
  controller->SetSectorsPerFeed(12000);
  controller->Start();
  // The buffer holds one piece, not the range.
  EXPECT_EQ(controller->SectorsPerPiece(), CReFSSearchController::kPieceBytes / 512);
  EXPECT_LE(controller->Buffer()->Capacity(),
            CReFSSearchController::kPieceBytes + 512 * CReFSSearchController::kReserveSectors);
  EXPECT_EQ(controller->Feed(0, 12000), 0);
  EXPECT_EQ(controller->NextSector(), 5 * controller->SectorsPerPiece());
  PartitionList list;
  controller->GetFoundPartitions(list);
  const test::HostRecords records = test::Own(list);
  std::vector<std::string> partitions;
  for (CSearchedPartitionInfo* r : list) partitions.push_back(test::Describe(*r));
  EXPECT_EQ(partitions, expected.partitions);
  std::vector<std::string> added;
  for (CFileNode* n : receiver.added) added.push_back(test::Describe(n));
  EXPECT_EQ(added, expected.added);
  controller->Reset();
}

TEST_F(SearchControllerTest, SlidesTheBufferOverTheRanges) {
  MemoryDevice device(std::vector<std::uint8_t>(512 * 450), 512);
  test::TakingReceiver receiver;
  auto* controller = new CReFSSearchController;
  test::Controller owner(controller);
  controller->SetNodeReceiver(&receiver);
  controller->SetDevice(&device);
  controller->SetSectorsPerFeed(100);
  controller->Start();
  EXPECT_EQ(controller->SectorsPerBlock(), 32u);
  ASSERT_EQ(controller->Feed(0, 100), 1);
  // Fewer than 32 sectors left: 31 carried, the base on the first of them.
  EXPECT_EQ(controller->BaseSector(), 69u);
  EXPECT_EQ(controller->Buffer()->CarriedBytes(), 31u * 512);
  ASSERT_EQ(controller->Feed(100, 100), 1);
  EXPECT_EQ(controller->BaseSector(), 169u);
  // A range elsewhere: the tail is consumed first and the base moves to it.
  ASSERT_EQ(controller->Feed(250, 100), 1);
  EXPECT_EQ(controller->BaseSector(), 250u + 69);
  // The last range is consumed to its end.
  ASSERT_EQ(controller->Feed(350, 100), 1);
  EXPECT_EQ(controller->NextSector(), 450u);
  EXPECT_EQ(controller->BaseSector(), 450u);
  EXPECT_EQ(controller->Buffer()->CarriedBytes(), 0u);
}

TEST_F(SearchControllerTest, RefusesWhatItCannotScan) {
  struct Case {
    const char* name;
    std::uint32_t sectorSize;
    std::int32_t sectorsPerFeed;
  };
  const Case kCases[] = {
      {"sector size 0", 0, 64},
      {"sectors below 512", 256, 64},
      {"sectors above 16 KiB", 32768, 64},
      {"not a multiple of 512", 520, 64},
      {"no sectors per feed", 512, 0},
      {"negative sectors per feed", 512, -64},
      {"a range longer than the device", 16384, INT32_MAX},
  };
  for (const Case& c : kCases) {
    MemoryDevice device(std::vector<std::uint8_t>(64 * 32768), c.sectorSize);
    test::TakingReceiver receiver;
    test::Controller controller = test::MakeController(device, c.sectorsPerFeed, &receiver);
    controller->Start();
    EXPECT_EQ(controller->Feed(0, static_cast<std::uint64_t>(std::int64_t{c.sectorsPerFeed})), 0)
        << c.name;
    EXPECT_EQ(controller->Feed(0, 64), 0) << c.name;
  }
}

TEST_F(SearchControllerTest, RefusedFeedsChangeNothing) {
  MemoryDevice device(test::PadTo(TwoVolumeDisk(), 512 * 100), 512);
  test::TakingReceiver receiver;
  test::Controller controller = test::MakeController(device, 100, &receiver);
  EXPECT_EQ(controller->Feed(0, 100), 0);  // before Start
  controller->Start();
  const std::uint64_t sectors = static_cast<std::uint64_t>(device.GetSectorCount());
  for (std::uint64_t first = 0; first < sectors; first += 100) {
    EXPECT_EQ(controller->Feed(first, 99), 0);
    EXPECT_EQ(controller->Feed(first, 101), 0);
    EXPECT_EQ(controller->Feed(UINT64_MAX - 50, 100), 0);
    ASSERT_EQ(controller->Feed(first, 100), 1);
  }
  // A device that now reports another sector size is not read.
  device.ReportSectorSize(4096);
  device.ClearReadLog();
  EXPECT_EQ(controller->Feed(0, 100), 0);
  EXPECT_TRUE(device.ReadLog().empty());
  device.ReportSectorSize(512);

  PartitionList list;
  controller->GetFoundPartitions(list);
  const test::HostRecords records = test::Own(list);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(receiver.added.size(), 5u);
  controller->Reset();
}

TEST_F(SearchControllerTest, AJumpBackFindsTheSameVolume) {
  MemoryDevice device(test::PadTo(TwoVolumeDisk(), 512 * 100), 512);
  test::TakingReceiver receiver;
  test::Controller controller = test::MakeController(device, 100, &receiver);
  controller->Start();
  const auto sectors = static_cast<std::uint64_t>(device.GetSectorCount());
  ASSERT_TRUE(test::FeedAll(*controller, sectors, 100));
  ASSERT_TRUE(test::FeedAll(*controller, sectors, 100));
  PartitionList list;
  controller->GetFoundPartitions(list);
  const test::HostRecords records = test::Own(list);
  ASSERT_EQ(list.size(), 2u);
  // The second pass made further sightings only, and confirmed nothing new.
  EXPECT_EQ(test::Describe(*list[0]).substr(0, 40), "start 64 size 8000 blocks 250 flags 3 fi");
  EXPECT_EQ(receiver.added.size(), 5u);
  controller->Reset();
}

TEST_F(SearchControllerTest, AttributesBlocksByTheirOwnNumber) {
  struct Case {
    const char* name;
    std::uint64_t block;
    std::uint64_t object;
    std::uint64_t sector;
    bool found;
  };
  const Case kCases[] = {
      {"block 31, a directory table", 31, kDocs, 2000, true},
      {"block 30, the superblock's number", 30, kDocs, 2000, false},
      {"the volume table", 31, 0x500, 2000, false},
      {"the root directory", 33, kRootObject, 2000, true},
      {"0x700", 33, 0x700, 2000, true},
      {"a start before the device", 100, kDocs, 2000, false},
  };
  for (const Case& c : kCases) {
    ResetIdRegistry();
    Disk disk(512, 4000);
    disk.At(c.sector,
            TableBlock(c.block, c.object).Live(DirectoryEntry({0x720, kRootObject, u"D"})).Build());
    MemoryDevice device(disk.bytes, 512);
    test::TakingReceiver receiver;
    const test::SearchResult r = test::RunSearch(device, 100, receiver);
    ASSERT_EQ(r.partitions.size(), c.found ? 1u : 0u) << c.name;
    if (c.found) {
      const std::string start = "start " + std::to_string(c.sector - c.block * 32) + " ";
      EXPECT_EQ(r.partitions[0].substr(0, start.size()), start) << c.name;
    }
  }
}

TEST_F(SearchControllerTest, TriesTheNextSectorAfterARefusedTable) {
  Disk disk(512, 4000);
  Bytes broken = TableBlock(40, kDocs).Build();
  broken.Put<std::uint16_t>(52, 7);  // no table header
  disk.At(2000, broken);
  disk.At(2001, TableBlock(40, kDocs).Live(DirectoryEntry({0x720, kRootObject, u"D"})).Build());
  // A decoded block is passed over whole: a header inside it is not tried.
  disk.At(2003, TableBlock(40, kDocs).Live(DirectoryEntry({0x721, kRootObject, u"E"})).Build());
  MemoryDevice device(disk.bytes, 512);
  test::TakingReceiver receiver;
  const test::SearchResult r = test::RunSearch(device, 100, receiver);
  ASSERT_EQ(r.partitions.size(), 1u);
  EXPECT_EQ(r.partitions[0].substr(0, 10), "start 721 ");
  EXPECT_EQ(r.added, (std::vector<std::string>{"2<1 D d1 s0"}));
}

TEST_F(SearchControllerTest, FindsBlocksAtEverySectorOf4096ByteDevices) {
  // Blocks of four sectors at odd sector positions; a boot sector of the
  // volume they belong to.
  Disk disk(4096, 2000);
  disk.At(10, test::BootSector(4096, 1000));
  disk.At(10 + 4 * 40 + 0,
          TableBlock(40, kDocs).Live(DirectoryEntry({kDocs, kRootObject, u"Docs"})).Build());
  disk.At(10 + 4 * 41,
          TableBlock(41, kDocs).Live(FileEntry({kDocs, 1, u"f", 10, 0x20, 0, {{3, 1}}})).Build());
  // The last block of the device, inside the last 32 sectors.
  disk.At(
      1994,
      TableBlock(496, kDocs).Live(FileEntry({kDocs, 2, u"last", 10, 0x20, 0, {{4, 1}}})).Build());
  MemoryDevice device(disk.bytes, 4096);
  test::TakingReceiver receiver;
  const test::SearchResult r = test::RunSearch(device, 40, receiver);
  ASSERT_EQ(r.partitions.size(), 1u);
  EXPECT_EQ(r.partitions[0],
            "start 10 size 1000 blocks 250 flags 3 files 2 dirs 1 score 90 adopted 0 spc 4");
  EXPECT_EQ(r.added, (std::vector<std::string>{"2<1 Docs d1 s0", "1610612737<2 f d1 s10 3+1",
                                               "1610612738<2 last d1 s10 4+1"}));
}

TEST_F(SearchControllerTest, AdoptsTheQuickSearchOfAReFSDevice) {
  MemoryDevice device(test::PadTo(TwoVolumeDisk(), 512 * 100), 512, kFileSystemTypeReFS);
  // The quick search has run already: its record is that of volume A, and
  // it saw Docs and a.txt live.
  const std::uint64_t docs = *GetIdRegistry().NodeIdForObject(kDocs);
  const std::uint64_t aTxt = *GetIdRegistry().FileNodeId(kDocs, 1, "a.txt");
  PartitionRecord quick = test::MakePartition(kVolumeA, 1);
  quick->SearchOrigin = CReFSSearchedPartitionInfo::kOriginHostQuickSearch;
  GetQuickResultCache().SetPartitionCopy(quick.get());
  GetQuickResultCache().AddLiveId(docs);
  GetQuickResultCache().AddLiveId(aTxt);
  GetQuickResultCache().AddLiveBlock(40);

  test::TakingReceiver receiver;
  test::Controller controller = test::MakeController(device, 100, &receiver);
  controller->Start();
  EXPECT_TRUE(device.ReadLog().empty());  // no second quick search
  EXPECT_TRUE(GetQuickResultCache().HasResults());
  ASSERT_TRUE(test::FeedAll(*controller, static_cast<std::uint64_t>(device.GetSectorCount()), 100));
  PartitionList list;
  controller->GetFoundPartitions(list);
  const test::HostRecords records = test::Own(list);
  ASSERT_EQ(list.size(), 2u);
  const auto* adopted = static_cast<CReFSSearchedPartitionInfo*>(list[0]);
  EXPECT_EQ(adopted->Adopted, 1);
  EXPECT_EQ(adopted->Score, 100u);
  EXPECT_EQ(adopted->SourceFlags, 2u);
  EXPECT_EQ(adopted->SearchOrigin, 1u);
  EXPECT_EQ(adopted->StartSector, kVolumeA);
  ASSERT_EQ(receiver.roots.size(), 1u);
  const std::uint32_t mark = receiver.roots[0]->AdoptedMark;  // a packed field
  EXPECT_EQ(mark, 1u);
  // Live by the cache: Docs and a.txt in the live block 40; old.txt lies in
  // its slack; the stale copy in block 70 is superseded.
  std::vector<std::string> added;
  for (CFileNode* n : receiver.added) added.push_back(test::Describe(n));
  EXPECT_EQ(added, (std::vector<std::string>{"2<1 Docs d0 s0", "1610612737<2 a.txt d0 s1000 100+1",
                                             "1610612738<2 old.txt d1 s2000 200+1",
                                             "1610612739<1 top.bin d1 s49152",
                                             "1610612740<1 other.bin d1 s32768"}));
  controller->Reset();
}

// One volume from sector 0 that the metadata walk can read: Docs with a.txt
// live, b.txt deleted in its slack; and a stale copy of Docs no live
// table refers to.
std::vector<std::uint8_t> WalkableVolume() {
  Disk disk(512, 4000);
  disk.At(0, test::BootSector(512, 4000));
  const test::WalkStart start = test::MakeWalkStart({40, 41});
  disk.At(30 * 32, start.superblock).At(31 * 32, start.firstCheckpoint);
  disk.At(32 * 32, start.secondCheckpoint).At(33 * 32, start.objectTable);
  disk.At(40 * 32, TableBlock(40, kDocs)
                       .Live(DirectoryEntry({kDocs, kRootObject, u"Docs"}))
                       .Live(FileEntry({kDocs, 1, u"a.txt", 1000, 0x20, 5, {{100, 1}}}))
                       .Slack(FileEntry({kDocs, 2, u"b.txt", 1000, 0x20, 5, {{101, 1}}}))
                       .Build());
  disk.At(41 * 32, TableBlock(41, kRootObject)
                       .Live(FileEntry({kRootObject, 3, u"top", 10, 0x20, 5, {{102, 1}}}))
                       .Build());
  disk.At(90 * 32, TableBlock(90, kDocs)
                       .Live(DirectoryEntry({kDocs, kRootObject, u"Docs"}))
                       .Live(FileEntry({kDocs, 1, u"a.txt", 900, 0x20, 4, {{99, 1}}}))
                       .Live(FileEntry({kDocs, 4, u"gone.txt", 10, 0x20, 4, {{98, 1}}}))
                       .Build());
  return disk.bytes;
}

TEST_F(SearchControllerTest, RunsTheQuickSearchInPlaceOnceOnAReFSDevice) {
  MemoryDevice device(WalkableVolume(), 512, kFileSystemTypeReFS);
  test::TakingReceiver receiver;
  test::Controller controller = test::MakeController(device, 100, &receiver);
  controller->Start();
  // The walk read the boot sector and the blocks from the superblock on;
  // it handed nothing to the host.
  ASSERT_FALSE(device.ReadLog().empty());
  EXPECT_EQ(device.ReadLog().front(), (MemoryDevice::Read{0, 1}));
  EXPECT_EQ(receiver.rootCalls + receiver.nodeCalls, 0);
  EXPECT_TRUE(GetQuickResultCache().HasResults());
  ASSERT_TRUE(test::FeedAll(*controller, 4000, 100));
  PartitionList list;
  controller->GetFoundPartitions(list);
  const test::HostRecords records = test::Own(list);
  ASSERT_EQ(list.size(), 1u);
  const auto* adopted = static_cast<CReFSSearchedPartitionInfo*>(list[0]);
  EXPECT_EQ(adopted->Adopted, 1);
  EXPECT_EQ(adopted->Score, 100u);
  EXPECT_EQ(adopted->StartSector, 0u);
  // Live where the walk saw it live; the stale copy adds only what the
  // walk never saw (gone.txt), deleted.
  std::vector<std::string> added;
  for (CFileNode* n : receiver.added) added.push_back(test::Describe(n));
  EXPECT_EQ(added, (std::vector<std::string>{"2<1 Docs d0 s0", "1610612737<2 a.txt d0 s1000 100+1",
                                             "1610612738<2 b.txt d1 s1000 101+1",
                                             "1610612739<1 top d0 s10 102+1",
                                             "1610612740<2 gone.txt d1 s10 98+1"}));
  controller->Reset();

  // A second Start finds the cache filled: no second walk.
  device.ClearReadLog();
  controller->Start();
  EXPECT_TRUE(device.ReadLog().empty());
  controller->Reset();
}

TEST_F(SearchControllerTest, EmptiesTheCacheOnOtherDevices) {
  GetQuickResultCache().AddLiveId(*GetIdRegistry().NodeIdForObject(kDocs));
  MemoryDevice device(test::PadTo(TwoVolumeDisk(), 512 * 100), 512, kFileSystemTypeUnknown);
  test::TakingReceiver receiver;
  const test::SearchResult r = test::RunSearch(device, 100, receiver);
  EXPECT_FALSE(GetQuickResultCache().HasResults());
  for (const std::string& item : r.added) EXPECT_NE(item.find(" d1 "), std::string::npos) << item;
}

TEST_F(SearchControllerTest, ResetKeepsWhatTheHostHas) {
  // Checked for leaks and double frees by the sanitized build: records the
  // host received stay valid; a volume whose boot sector led to no node is
  // destroyed, and so are sightings nobody took.
  Disk disk(512, 4000);
  disk.At(100, test::BootSector(512, 1000));  // nothing in it
  disk.At(
      2000,
      TableBlock(40, kDocs).Live(FileEntry({kDocs, 1, u"orphan", 10, 0x20, 0, {{1, 1}}})).Build());
  disk.At(3000, TableBlock(40, kDocs).Live(DirectoryEntry({kDocs, 0x7777, u"lost"})).Build());
  MemoryDevice device(disk.bytes, 512);
  test::TakingReceiver receiver;
  test::Controller controller = test::MakeController(device, 100, &receiver);
  controller->Start();
  ASSERT_TRUE(test::FeedAll(*controller, 4000, 100));
  PartitionList list;
  controller->GetFoundPartitions(list);
  const test::HostRecords records = test::Own(list);
  ASSERT_EQ(list.size(), 2u);
  controller->Reset();
  controller->Reset();
  EXPECT_EQ(static_cast<CReFSSearchedPartitionInfo*>(list[0])->FoundFiles +
                static_cast<CReFSSearchedPartitionInfo*>(list[1])->FoundFiles,
            1);
  // A new search on the same controller starts clean.
  controller->Start();
  ASSERT_TRUE(test::FeedAll(*controller, 4000, 100));
  PartitionList again;
  controller->GetFoundPartitions(again);
  const test::HostRecords moreRecords = test::Own(again);
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(receiver.rootCalls, 2);
}

TEST_F(SearchControllerTest, StartAfterAFinishedSearchBeginsFromNothing) {
  // The host deletes the records it collected, then starts again without
  // Reset: the second search must not look them up (the sanitized build
  // reports the read of a freed record), must find its volumes anew and
  // collect only them, and must carry no tail of the first search's
  // ranges, which stopped in the middle of the disk.
  Disk disk(512, 4000);
  disk.At(100, test::BootSector(512, 1000));
  disk.At(BlockSector(100, 40),
          TableBlock(40, kDocs).Live(DirectoryEntry({kDocs, kRootObject, u"Docs"})).Build());
  disk.At(3000, TableBlock(40, kDocs).Live(DirectoryEntry({kDocs, 0x7777, u"lost"})).Build());
  MemoryDevice device(disk.bytes, 512);
  test::TakingReceiver receiver;
  test::Controller controller = test::MakeController(device, 100, &receiver);
  std::vector<std::string> firstSearch;
  for (int search = 0; search < 3; ++search) {
    controller->Start();
    ASSERT_TRUE(test::FeedAll(*controller, search == 1 ? 1500 : 4000, 100)) << search;
    PartitionList list;
    controller->GetFoundPartitions(list);
    std::vector<std::string> found;
    for (CSearchedPartitionInfo* r : list) found.push_back(test::Describe(*r));
    if (search == 0) firstSearch = found;
    if (search == 1) {
      EXPECT_EQ(found.size(), 1u);  // only what the first 1500 sectors hold
    } else if (search == 2) {
      EXPECT_EQ(found, firstSearch);
    }
    test::Own(list);  // the host deletes them at once
  }
  ASSERT_EQ(firstSearch.size(), 2u);
  EXPECT_EQ(receiver.rootCalls, 3);
  // The last search's records are gone too; starting once more and
  // leaving must not touch them either.
  controller->Start();
  PartitionList none;
  controller->GetFoundPartitions(none);
  EXPECT_TRUE(none.empty());
}

TEST_F(SearchControllerTest, SurvivesHostileBlocks) {
  // Valid headers over random bodies, huge counts and self-referring
  // offsets at every block of a volume: bounded work, no crash.
  Disk disk(512, 32 * 340);
  std::mt19937_64 random(11);
  for (std::uint64_t block = 0; block < 300; ++block) {
    Bytes b(test::kBlockBytes);
    for (std::size_t i = 0; i < b.size(); i += 8) b.Put<std::uint64_t>(i, random());
    b.Put<std::uint64_t>(0, 31 + block).Put<std::uint64_t>(24, 0x701 + block % 3);
    b.Put<std::uint32_t>(48, 80).Put<std::uint16_t>(52, 40);
    const std::size_t node = TableBlock::kNodeAt;
    b.Put<std::uint32_t>(node, 32).Put<std::uint32_t>(node + 12, 0);
    b.Put<std::uint32_t>(node + 16, 32 + static_cast<std::uint32_t>(random() % 8192));
    b.Put<std::uint32_t>(node + 20, 0xFFFFFFFF).Put<std::uint32_t>(node + 24, 0xFFFFFFFF);
    b.Put<std::uint32_t>(node + 4, 0xFFFFFFFF).Put<std::uint32_t>(node + 8, 0xFFFFFFFF);
    // Some elements point at one crafted file entry, again and again.
    if (block % 2 == 0) {
      const Bytes file = FileEntry({0x701 + block % 3, block, u"x", 1, 0x20, 0, {{1, 1}}});
      for (std::size_t i = 0; i < file.size(); ++i) b.Put<std::uint8_t>(node + 64 + i, file.b[i]);
      const std::uint32_t index = b.Get<std::uint32_t>(node + 16);
      for (std::uint32_t i = 0; i < 512; ++i) b.Put<std::uint32_t>(node + index + 4 * i, 64);
    }
    disk.At((31 + block) * 32, b);
  }
  MemoryDevice device(disk.bytes, 512);
  test::TakingReceiver receiver;
  const test::SearchResult r = test::RunSearch(device, 64, receiver);
  EXPECT_TRUE(r.fedAll);
  EXPECT_GE(r.partitions.size(), 1u);
}

TEST(CReFSSearchController, AnswersItsConstantSlots) {
  ICompleteFileSystemSearchController* slot = nullptr;
  test::Controller controller(KyCreateReFSSearcher(&slot));
  ASSERT_TRUE(controller);
  EXPECT_EQ(slot, controller.get());
  EXPECT_EQ(controller->GetFileSystemKind(), 6);
  EXPECT_EQ(controller->Reserved13(), 0);
  EXPECT_EQ(controller->Reserved14(), 1);
  EXPECT_EQ(controller->Reserved19(), 0);
  EXPECT_EQ(controller->Reserved6(), 0);
  controller->Reserved7();
  controller->Reserved11();
  controller->Reserved15();
  controller->Reserved16();
  controller->Reserved20();
  controller->Reserved21();
  static_cast<CReFSSearchController*>(controller.get())->Reserved22();
  controller->SetHostFlag(1);
  EXPECT_EQ(controller->HostFlag, 1);
  // Without a device Start does nothing and every range is refused.
  controller->Start();
  EXPECT_EQ(controller->Feed(0, 0), 0);
  PartitionList list;
  list.push_back(nullptr);
  controller->GetFoundPartitions(list);
  EXPECT_EQ(list.size(), 1u);
  controller->AssembleTrees(list);
  test::Controller unslotted(KyCreateReFSSearcher(nullptr));
  EXPECT_TRUE(unslotted);
}

}  // namespace
}  // namespace refsdig

/*
 * Checks the functions that build a partition record from a boot sector or from a single found
 * block, and the one that copies a record. Both builders count in blocks of 16 KiB: they work out
 * how many sectors make a block, then express the volume's size in whole blocks. Where no whole
 * number of sectors makes a block, or the volume could not lie on the device, they answer null.
 * The tables give the expected numbers for each path, and a helper supplies parsed boot sectors.
 */
#include "registry/partition_record.h"

#include <gtest/gtest.h>

#include "tests/registry/record_fixture.h"
#include "tests/support/bytes.h"

namespace refsdig {
namespace {

// Builds a boot sector with clusters of 64 KiB, for example 128 sectors of 512 bytes or 2 of 32
// KiB. The records still expect 32 sectors of 512 bytes, because they count 16 KiB blocks and not
// the boot sector's clusters. The check is an EXPECT because ASSERT cannot be used in a function
// that returns a value.
CReFSDBR BootSector(std::uint32_t bytesPerSector, std::int64_t volumeSectors) {
  test::Bytes b(CReFSDBR::kSize);
  b.PutText(3, "ReFS").PutText(16, "FSRS").Put<std::uint16_t>(20, 512);
  b.Put<std::int64_t>(24, volumeSectors);
  b.Put<std::uint32_t>(32, bytesPerSector).Put<std::uint32_t>(36, 65536 / bytesPerSector);
  CReFSDBR parser;
  EXPECT_EQ(parser.Parse(ByteView(b.data(), b.size())), 1) << bytesPerSector;
  return parser;
}

TEST(MakeRecordFromBootSector, TakesTheVolumeInWholeBlocks) {
  struct Case {
    const char* name;
    std::uint32_t deviceSectorSize, bootBytesPerSector;
    std::int64_t volumeSectors;
    std::uint32_t sectorsPerCluster;
    std::uint64_t blockCount, sizeInSectors;
    std::uint32_t bytesPerSector;
  };
  // With 512-byte sectors a block is 16384 / 512 = 32 sectors. So 1000010 sectors give 31250
  // blocks, the 10 left over are dropped, and the size becomes 31250 * 32 = 1000000. Sectors of 32
  // KiB exceed a block, so the device's 512 is used instead and 64000 / 32 = 2000. A negative size
  // counts as no blocks, not as a huge unsigned number.
  const Case kCases[] = {
      {"512-byte sectors", 512, 512, 1000000, 32, 31250, 1000000, 512},
      {"a part block dropped", 512, 512, 1000010, 32, 31250, 1000000, 512},
      {"4 KiB sectors", 4096, 4096, 1000, 4, 250, 1000, 4096},
      {"the boot sector's sector size decides", 4096, 512, 64, 32, 2, 64, 4096},
      {"32 KiB boot sectors fall back on the device", 512, 32768, 64000, 32, 2000, 64000, 512},
      {"16 KiB device under 32 KiB boot sectors", 16384, 32768, 10, 1, 10, 10, 16384},
      {"less than a block", 512, 512, 31, 32, 0, 0, 512},
      {"negative volume size", 512, 512, -3200, 32, 0, 0, 512},
      {"odd device sector size", 600, 512, 320, 32, 10, 320, 512},
  };
  for (const Case& c : kCases) {
    const CReFSDBR boot = BootSector(c.bootBytesPerSector, c.volumeSectors);
    const PartitionRecord r = MakeRecordFromBootSector(c.deviceSectorSize, 2048, boot, 1);
    // Fatal, because the checks after it follow the pointer.
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->SectorsPerCluster, c.sectorsPerCluster) << c.name;
    EXPECT_EQ(r->BlockCount, c.blockCount) << c.name;
    EXPECT_EQ(r->SizeInSectors, c.sizeInSectors) << c.name;
    EXPECT_EQ(r->BytesPerSector, c.bytesPerSector) << c.name;
    EXPECT_EQ(r->FileSystemType, kFileSystemTypeReFS) << c.name;
    EXPECT_EQ(r->FirstSector, 2048u) << c.name;
    // The position passed in, 2048, goes into both sector fields.
    EXPECT_EQ(r->StartSector, 2048u) << c.name;
    EXPECT_EQ(r->SourceFlags, CReFSSearchedPartitionInfo::kFromBootSector) << c.name;
    EXPECT_EQ(r->SearchOrigin, 1u) << c.name;
  }
}

TEST(MakeRecordFromBootSector, DescribesARealVolume) {
  const std::vector<std::uint8_t> sector = test::ReadRealFixture("volume_header.1");
  // An empty result means the fixture is absent, and the test is then skipped instead of failing.
  if (sector.empty()) GTEST_SKIP() << "the real ReFS structures are not beside this checkout";
  CReFSDBR boot;
  ASSERT_EQ(boot.Parse(ByteView(sector.data(), sector.size())), 1);
  const PartitionRecord r = MakeRecordFromBootSector(512, 0, boot, 0);
  ASSERT_NE(r, nullptr);
  // 1,966,080 sectors of 512 bytes: 61,440 blocks of 16 KiB, nothing left.
  EXPECT_EQ(r->SectorsPerCluster, 32u);
  EXPECT_EQ(r->BlockCount, 61440u);
  EXPECT_EQ(r->SizeInSectors, 1966080u);
  // The origin passed above was 0, so this also ties the constant to that value.
  EXPECT_EQ(r->SearchOrigin, CReFSSearchedPartitionInfo::kOriginHostQuickSearch);
}

TEST(MakeRecordFromBootSector, RefusesWhenNoSectorCountFitsABlock) {
  // Both the boot sector's and the device's sectors exceed 16 KiB: no whole
  // number of them makes a block, and the volume size cannot be divided.
  const CReFSDBR boot = BootSector(32768, 64000);
  EXPECT_EQ(MakeRecordFromBootSector(32768, 0, boot, 0), nullptr);
  EXPECT_EQ(MakeRecordFromBootSector(65536, 0, boot, 0), nullptr);
}

TEST(MakeRecordFromBlock, PlacesTheVolumeBlockNumberBlocksBeforeTheBlock) {
  struct Case {
    const char* name;
    std::uint32_t sectorSize;
    std::uint64_t blockSector, blockNumber;
    std::uint32_t sectorsPerCluster;
    std::uint64_t sizeInSectors, firstSector;
  };
  // The start is the block's sector minus its number times the sectors in a block: 10000 - 100 *
  // 32 = 6800. The size covers just the blocks before the found one, here 3200 sectors. An odd
  // sector size of 600 is taken as 512, giving 64 - 2 * 32 = 0.
  const Case kCases[] = {
      {"512-byte sectors", 512, 10000, 100, 32, 3200, 6800},
      {"4 KiB sectors", 4096, 1000, 31, 4, 124, 876},
      {"volume at the device start", 512, 3200, 100, 32, 3200, 0},
      {"16 KiB sectors", 16384, 500, 400, 1, 400, 100},
      {"odd sector size", 600, 64, 2, 32, 64, 0},
  };
  for (const Case& c : kCases) {
    const PartitionRecord r = MakeRecordFromBlock(c.sectorSize, c.blockSector, c.blockNumber);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->SectorsPerCluster, c.sectorsPerCluster) << c.name;
    EXPECT_EQ(r->BlockCount, c.blockNumber) << c.name;
    EXPECT_EQ(r->SizeInSectors, c.sizeInSectors) << c.name;
    EXPECT_EQ(r->FirstSector, c.firstSector) << c.name;
    EXPECT_EQ(r->StartSector, c.firstSector) << c.name;
    EXPECT_EQ(r->FileSystemType, kFileSystemTypeReFS) << c.name;
    EXPECT_EQ(r->SourceFlags, CReFSSearchedPartitionInfo::kConfirmedByBlocks) << c.name;
    EXPECT_EQ(r->SearchOrigin, CReFSSearchedPartitionInfo::kOriginCompleteSearch) << c.name;
  }
}

TEST(MakeRecordFromBlock, RefusesVolumesThatCannotLieOnTheDevice) {
  struct Case {
    const char* name;
    std::uint32_t sectorSize;
    std::uint64_t blockSector, blockNumber;
  };
  // Block 100 needs 3200 sectors before it, one more than 3199. In the second case the product
  // overflows: wrapped to 64 bits, UINT64_MAX * 32 is 2^64 - 32, and subtracting it would give a
  // plausible start at sector 31. The range must therefore be checked before multiplying.
  const Case kCases[] = {
      {"would begin one sector before the device", 512, 3199, 100},
      {"block number beyond any position", 512, UINT64_MAX, UINT64_MAX},
      {"sectors larger than a block", 32768, 1000, 1},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(MakeRecordFromBlock(c.sectorSize, c.blockSector, c.blockNumber), nullptr) << c.name;
}

// Serves only as an address to compare; its handlers are not exercised here.
class NoAttachedCalls final : public IAttachedObject {
 public:
  std::int64_t HandleForwardA(std::int64_t, CSearchedPartitionInfo*, std::int64_t) override {
    return 0;
  }
  std::int64_t HandleForwardB(std::int64_t, CSearchedPartitionInfo*, std::int64_t) override {
    return 0;
  }
};

TEST(CopyRecord, CopiesEveryFieldAndSharesTheAttachedObject) {
  // Declared before both records, so it outlives them. They merely point to it and must not
  // destroy it.
  NoAttachedCalls attached;
  CReFSSearchedPartitionInfo original;
  test::FillRecord(original, &attached);
  const PartitionRecord copy = CopyRecord(original);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), &original);
  EXPECT_EQ(test::SavedForm(*copy), test::SavedForm(original));
  // The saved form leaves out some fields, so equal saved forms alone would not prove a full copy.
  test::ExpectSameUnsavedFields(*copy, original);
  EXPECT_EQ(copy->AttachedObject, &attached);
}

}  // namespace
}  // namespace refsdig

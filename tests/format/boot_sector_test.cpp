/*
 * Checks how a boot sector is parsed and how ReadBootSector fetches one from a device. The tests
 * build a well-formed 512-byte sector, change fields in it and compare the verdict, the reason for
 * a refusal and the values derived. Parse decides validity and, on success, sets what
 * SectorsPerBlock and VolumeSectors return; ReadBootSector looks at the device first, then reads
 * one sector and has it parsed. A parser keeps state between calls, so its reuse after a refusal
 * is tested too.
 */
#include "format/boot_sector.h"

#include <gtest/gtest.h>

#include "format/block_buffer.h"
#include "tests/support/bytes.h"
#include "tests/support/memory_device.h"

namespace refsdig {
namespace {

using test::Bytes;
using test::MemoryDevice;

// The defaults give clusters of 512 * 128 = 65536 bytes, the size the parser insists on, so a test
// that changes one argument has to change the other to match. The length at 20 stays 512 even when
// sectors are 4096 bytes: it is not the sector size.
Bytes GoodBootSector(std::uint32_t bytesPerSector = 512, std::uint32_t sectorsPerCluster = 128) {
  Bytes b(512);
  b.PutText(3, "ReFS").PutText(16, "FSRS");
  b.Put<std::uint16_t>(20, 512);
  b.Put<std::int64_t>(24, 1'000'000);
  b.Put<std::uint32_t>(32, bytesPerSector).Put<std::uint32_t>(36, sectorsPerCluster);
  b.Put<std::uint8_t>(40, 1).Put<std::uint8_t>(41, 2);
  return b;
}

TEST(BootSector, AcceptsOnlyReFSWith64KiBClusters) {
  struct Case {
    const char* name;
    void (*breakIt)(Bytes&);
    const char* refusedField;  // none: accepted
    std::uint64_t at;          // where the refused field lies
  };
  // The sector size is judged before the cluster size: 768 * 128 is not 64 KiB either, yet the
  // refusal names bytes per sector. With 4096 * 1 the sector size is good, so the blame moves to
  // sectors per cluster.
  const Case kCases[] = {
      {"as written", [](Bytes&) {}, nullptr, 0},
      {"name and signature in other case",
       [](Bytes& b) { b.PutText(3, "rEfs").PutText(16, "fsrS"); }, nullptr, 0},
      {"major version 9", [](Bytes& b) { b.Put<std::uint8_t>(40, 9); }, nullptr, 0},
      {"checksum and jump code ignored",
       [](Bytes& b) { b.Put<std::uint16_t>(22, 0xBEEF).Put<std::uint8_t>(0, 0xEB); }, nullptr, 0},
      {"other file system name", [](Bytes& b) { b.PutText(3, "NTFS"); }, "file system name", 3},
      {"other signature", [](Bytes& b) { b.PutText(16, "FSRX"); }, "signature", 16},
      {"bytes per sector 0", [](Bytes& b) { b.Put<std::uint32_t>(32, 0); }, "bytes per sector", 32},
      {"bytes per sector 768", [](Bytes& b) { b.Put<std::uint32_t>(32, 768); }, "bytes per sector",
       32},
      {"bytes per sector 520", [](Bytes& b) { b.Put<std::uint32_t>(32, 520); }, "bytes per sector",
       32},
      {"length 511", [](Bytes& b) { b.Put<std::uint16_t>(20, 511); }, "length", 20},
      {"length 513", [](Bytes& b) { b.Put<std::uint16_t>(20, 513); }, "length", 20},
      {"4 KiB clusters", [](Bytes& b) { b.Put<std::uint32_t>(32, 4096).Put<std::uint32_t>(36, 1); },
       "sectors per cluster", 36},
      // 2^32 + 2^16: the product is taken modulo 2^32, as volumes are told apart.
      {"product wraps to 64 KiB",
       [](Bytes& b) { b.Put<std::uint32_t>(32, 0x200).Put<std::uint32_t>(36, 0x800080); }, nullptr,
       0},
  };
  for (const Case& c : kCases) {
    Bytes b = GoodBootSector();
    c.breakIt(b);
    CReFSDBR parser;
    const bool accepted = c.refusedField == nullptr;
    EXPECT_EQ(parser.Parse(ByteView(b.data(), b.size())), accepted ? 1 : 0) << c.name;
    EXPECT_EQ(parser.IsValid(), accepted ? 1 : 0) << c.name;
    const FieldRefusal why = parser.Why();
    EXPECT_EQ(why.IsRefusal(), !accepted) << c.name;
    if (accepted) continue;
    EXPECT_STREQ(why.field, c.refusedField) << c.name;
    EXPECT_EQ(why.at, c.at) << c.name;
    // Tags show as their four bytes; the length is the one 16-bit field.
    const std::uint64_t found =
        c.at == 20 ? b.Get<std::uint16_t>(c.at) : std::uint64_t{b.Get<std::uint32_t>(c.at)};
    EXPECT_EQ(why.found, found) << c.name;
  }
}

TEST(BootSector, DerivesSectorsPerBlockFromTheSectorSize) {
  struct Case {
    std::uint32_t bytesPerSector, sectorsPerCluster;
    std::uint64_t sectorsPerBlock;
  };
  // A block is 16 KiB, so 512-byte sectors give 16384 / 512 = 32. For 32768-byte sectors the
  // integer division gives 0 and Parse still accepts the sector, so code using this count must be
  // ready for 0.
  const Case kCases[] = {{512, 128, 32}, {1024, 64, 16}, {2048, 32, 8}, {4096, 16, 4},
                         {8192, 8, 2},   {16384, 4, 1},  {32768, 2, 0}};
  for (const Case& c : kCases) {
    const Bytes b = GoodBootSector(c.bytesPerSector, c.sectorsPerCluster);
    CReFSDBR parser;
    ASSERT_EQ(parser.Parse(ByteView(b.data(), b.size())), 1) << c.bytesPerSector;
    EXPECT_EQ(parser.SectorsPerBlock(), c.sectorsPerBlock) << c.bytesPerSector;
    EXPECT_EQ(parser.SuperblockBlock(), 30u);
  }
}

TEST(BootSector, RefusalKeepsTheDefaults) {
  // Accepted, this sector would give 4 sectors per block and 1,000,000 volume sectors; seeing 32
  // and 0 shows that nothing from a refused sector is kept.
  Bytes b = GoodBootSector(4096, 16);
  b.Put<std::uint16_t>(20, 511);
  CReFSDBR parser;
  EXPECT_EQ(parser.Parse(ByteView(b.data(), b.size())), 0);
  EXPECT_EQ(parser.SectorsPerBlock(), 32u);
  EXPECT_EQ(parser.SuperblockBlock(), 30u);
  EXPECT_EQ(parser.VolumeSectors(), 0);
  EXPECT_EQ(parser.Parse(ByteView(b.data(), 511)), 0) << "fewer than 512 bytes";
  EXPECT_EQ(parser.Parse(ByteView()), 0) << "no bytes";
}

// A parser that refuses is invalid afterwards, however it refused and
// whatever it accepted before: a reused parser must not pass off the
// sector it saw last.
TEST(BootSector, AParserUsedAgainIsInvalidAfterARefusal) {
  const Bytes good = GoodBootSector();
  Bytes foreign = GoodBootSector();
  foreign.PutText(3, "NTFS");
  // From offset 200 only 400 of these 600 bytes are left, fewer than the 512 a boot sector needs,
  // so DecodeAt refuses it and must also mark the parser invalid.
  const Bytes sector(600);
  struct Case {
    const char* name;
    std::int32_t (*refuse)(CReFSDBR&, const Bytes& foreign, const Bytes& sector);
  };
  const Case kCases[] = {
      {"foreign sector", [](CReFSDBR& p, const Bytes& f,
                            const Bytes&) { return p.Parse(ByteView(f.data(), f.size())); }},
      {"short sector",
       [](CReFSDBR& p, const Bytes& f, const Bytes&) { return p.Parse(ByteView(f.data(), 100)); }},
      {"decoded past the end",
       [](CReFSDBR& p, const Bytes&, const Bytes& s) {
         return DecodeAt(ByteView(s.data(), s.size()), p, 200);
       }},
  };
  for (const Case& c : kCases) {
    CReFSDBR parser;
    // The parser has to accept a sector first; otherwise the final IsValid check would pass
    // without anything having been cleared.
    ASSERT_EQ(parser.Parse(ByteView(good.data(), good.size())), 1) << c.name;
    ASSERT_EQ(parser.IsValid(), 1) << c.name;
    EXPECT_EQ(c.refuse(parser, foreign, sector), 0) << c.name;
    EXPECT_EQ(parser.IsValid(), 0) << c.name;
  }
}

TEST(ReadBootSector, ReadsSectorZeroOfTheDevice) {
  Bytes disk = GoodBootSector(4096, 16);
  // The device has four sectors while the boot sector claims 1,000,000: VolumeSectors comes from
  // the sector's own field, not from the device. The log allows one read, of sector 0 alone.
  disk.b.resize(4096 * 4);
  MemoryDevice device(disk.b, 4096);
  CReFSDBR parser;
  EXPECT_EQ(ReadBootSector(&device, device.GetSectorCount(), parser), 1);
  EXPECT_EQ(parser.SectorsPerBlock(), 4u);
  EXPECT_EQ(parser.VolumeSectors(), 1'000'000);
  EXPECT_EQ(device.ReadLog(), (std::vector<MemoryDevice::Read>{{0, 1}}));
}

TEST(ReadBootSector, FailsWithoutReadingOnUnusableDevices) {
  Bytes disk = GoodBootSector();
  disk.b.resize(512 * 8);
  // Two sector counts matter, the one the caller passes and the one the device reports, and a bad
  // value in either stops the call before a read. A caller's count of 1 is already too small.
  struct Case {
    const char* name;
    std::int64_t callerCount;
    std::int64_t reportedCount;
    std::uint32_t sectorSize;
  };
  const Case kCases[] = {
      {"caller says 1 sector", 1, 8, 512},
      {"caller says 0 sectors", 0, 8, 512},
      {"device reports 0 sectors", 8, 0, 512},
      {"device reports -1 sectors", 8, -1, 512},
      // The check reads 512 bytes; a smaller sector would be read past.
      {"sector smaller than a boot sector", 8, 8, 256},
  };
  for (const Case& c : kCases) {
    MemoryDevice device(disk.b, c.sectorSize);
    device.ReportSectorCount(c.reportedCount);
    CReFSDBR parser;
    EXPECT_EQ(ReadBootSector(&device, c.callerCount, parser), 0) << c.name;
    EXPECT_TRUE(device.ReadLog().empty()) << c.name;
  }
  CReFSDBR parser;
  EXPECT_EQ(ReadBootSector(nullptr, 8, parser), 0);
}

TEST(ReadBootSector, FailedReadOrForeignSectorFails) {
  Bytes disk = GoodBootSector();
  disk.b.resize(512 * 8);
  MemoryDevice failing(disk.b, 512);
  failing.FailSector(0);
  CReFSDBR parser;
  EXPECT_EQ(ReadBootSector(&failing, 8, parser), 0);
  EXPECT_EQ(parser.IsValid(), 0);

  // This time the read works, so the 0 comes from Parse refusing the name.
  disk.PutText(3, "NTFS");
  MemoryDevice foreign(disk.b, 512);
  EXPECT_EQ(ReadBootSector(&foreign, 8, parser), 0);
}

}  // namespace
}  // namespace refsdig

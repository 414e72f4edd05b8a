// The host's reading of boot sectors, on the real one and broken copies:
// what it accepts, and for what it refuses the check, field and value that
// decide, and the text a message makes of them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/image/boot_sector_probe.h"
#include "tests/format/v3_fixture.h"
#include "tests/host/memory_image.h"
#include "tests/support/bytes.h"

namespace refsdig::host {
namespace {

using refsdig::test::Bytes;

TEST(BootSector, TheRealOneAndBrokenCopies) {
  // A missing fixture comes back as an empty vector and skips the test; it does not fail it.
  const std::vector<std::uint8_t> real = refsdig::test::ReadRealFixture("volume_header.1");
  if (real.empty()) GTEST_SKIP() << "the real ReFS structures are not beside this checkout";
  const BootSectorCheck good = CheckBootSector(real);
  ASSERT_TRUE(good.info);
  EXPECT_FALSE(good.refusal);
  EXPECT_EQ(good.info->fileSystemName, "ReFS");
  EXPECT_EQ(good.info->bytesPerSector, 512u);
  EXPECT_EQ(good.info->sectorsPerCluster, 128u);
  EXPECT_EQ(good.info->volumeSectors, 1966080u);
  // A metadata block is 16 KiB, so 16384 / 512 is 32 sectors, and the 1966080 sectors make 61440
  // blocks.
  EXPECT_EQ(good.info->SectorsPerBlock(), 32u);
  EXPECT_EQ(good.info->BlockCount(), 1966080u / 32);
  EXPECT_EQ(good.info->VolumeBytes(), 1966080u * 512);
  EXPECT_EQ(good.info->majorVersion, 1);

  // What a refusal must carry. fieldAt is the byte offset of the field that decided, and found is
  // the value judged, which can be computed: 4 KiB clusters are refused at byte 36 with 4096, the
  // product of 512 and 8, not the 8 stored there. A wrong name or signature has no number to show
  // and reports 0.
  struct Refused {
    BootSectorFault fault;
    std::size_t fieldAt;
    std::uint64_t found;
    bool namesReFS;
    const char* text;
  };
  struct Case {
    const char* name;
    void (*breakIt)(Bytes&);
    std::optional<Refused> refused;  // none: accepted
  };
  // Each case changes a fresh copy of the real sector, so its one edit accounts for the result.
  // The negative size of -1 is reported as an unsigned value, 2^64 - 1, which is why found is ~0
  // there.
  const Case cases[] = {
      {"as read", [](Bytes&) {}, std::nullopt},
      {"name in other case", [](Bytes& b) { b.PutText(3, "rEfs"); }, std::nullopt},
      {"other name", [](Bytes& b) { b.PutText(3, "NTFS"); },
       Refused{BootSectorFault::kNoName, 3, 0, false, "no \"ReFS\" name at byte 3"}},
      {"other signature", [](Bytes& b) { b.PutText(16, "FSRT"); },
       Refused{BootSectorFault::kNoSignature, 16, 0, false, "no \"FSRS\" signature at byte 16"}},
      {"length 511", [](Bytes& b) { b.Put<std::uint16_t>(20, 511); },
       Refused{BootSectorFault::kStructureLength, 20, 511, true, "structure length 511, not 512"}},
      {"520-byte sectors", [](Bytes& b) { b.Put<std::uint32_t>(32, 520); },
       Refused{BootSectorFault::kBytesPerSector, 32, 520, true,
               "bytes per sector 520 is not a multiple of 512"}},
      {"no bytes per sector", [](Bytes& b) { b.Put<std::uint32_t>(32, 0); },
       Refused{BootSectorFault::kBytesPerSector, 32, 0, true,
               "bytes per sector 0 is not a multiple of 512"}},
      {"4 KiB clusters", [](Bytes& b) { b.Put<std::uint32_t>(36, 8); },
       Refused{BootSectorFault::kClusterSize, 36, 4096, true,
               "clusters of 4096 bytes; only 64 KiB clusters are read"}},
      // Compared in 32 bits, as the searches compare it: (2^31 + 2^16) x
      // (2^15 + 1) is 2^16 + 2^32 + 2^46.
      {"clusters of 64 KiB modulo 2^32",
       [](Bytes& b) {
         // 2^31 + 2^16 is itself a multiple of 512, so it gets past the sector size check, and the
         // low 32 bits of the product, 65536, decide.
         b.Put<std::uint32_t>(32, (1u << 31) + (1u << 16)).Put<std::uint32_t>(36, (1u << 15) + 1);
       },
       std::nullopt},
      {"4096-byte sectors, 16 per cluster",
       [](Bytes& b) { b.Put<std::uint32_t>(32, 4096).Put<std::uint32_t>(36, 16); }, std::nullopt},
      {"negative size", [](Bytes& b) { b.Put<std::int64_t>(24, -1); },
       Refused{BootSectorFault::kNegativeSectorCount, 24, ~std::uint64_t{0}, true,
               "a negative sector count"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes sector;
    sector.b = real;
    c.breakIt(sector);
    const BootSectorCheck check = CheckBootSector(sector.b);
    // A check yields either info or a refusal, and both are tested so that a result with both or
    // neither fails. Fatal, since the fields of the refusal are read below.
    ASSERT_EQ(check.info.has_value(), !c.refused);
    ASSERT_EQ(check.refusal.has_value(), c.refused.has_value());
    if (!c.refused) continue;
    EXPECT_EQ(check.refusal->fault, c.refused->fault);
    EXPECT_EQ(check.refusal->fieldAt, c.refused->fieldAt);
    EXPECT_EQ(check.refusal->found, c.refused->found);
    EXPECT_EQ(check.refusal->NamesReFS(), c.refused->namesReFS);
    EXPECT_EQ(DescribeRefusal(*check.refusal), c.refused->text);
  }
  // One byte short of the sector that passed above, so its length alone can be the reason.
  const BootSectorCheck cut = CheckBootSector(std::span(real).first(511));
  ASSERT_TRUE(cut.refusal);
  EXPECT_EQ(cut.refusal->fault, BootSectorFault::kShort);
}

// A 3.x sector is accepted with either of its cluster sizes, so that it is
// named for what it is; what decides is the major version, not the layout.
TEST(BootSector, TheReal314OneAndItsClusterSizes) {
  const std::vector<std::uint8_t> start = refsdig::test::ReadV3Fixture("v314_volume_start.bin");
  REQUIRE_V3_FIXTURE(start);
  const std::vector<std::uint8_t> real(start.begin(), start.begin() + kBootSectorSize);
  struct Case {
    const char* name;
    std::uint8_t major;
    std::uint32_t sectorsPerCluster;
    std::optional<BootSectorFault> refused;
  };
  // With 512-byte sectors, 8, 16 and 128 sectors per cluster make 4, 8 and 64 KiB. The same 8
  // passes under major version 3 and is refused under 1, and the two versions have different
  // faults for a wrong cluster size.
  const Case cases[] = {
      {"as read: 4 KiB", 3, 8, std::nullopt},
      {"64 KiB", 3, 128, std::nullopt},
      {"8 KiB", 3, 16, BootSectorFault::kLaterClusterSize},
      {"a later major version, 4 KiB", 4, 8, std::nullopt},
      {"said to be 1.x, 4 KiB", 1, 8, BootSectorFault::kClusterSize},
      {"said to be 1.x, 64 KiB", 1, 128, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes sector;
    sector.b = real;
    // Byte 40 holds the major version. The minor version is left alone, so it stays 14 below even
    // for the cases said to be 1.x or 4.x.
    sector.b[40] = c.major;
    sector.Put<std::uint32_t>(36, c.sectorsPerCluster);
    const BootSectorCheck check = CheckBootSector(sector.b);
    ASSERT_EQ(check.info.has_value(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(check.refusal->fault, *c.refused);
      EXPECT_EQ(check.refusal->found, 512u * c.sectorsPerCluster);
      continue;
    }
    EXPECT_EQ(check.info->LaterVersion(), c.major >= 3);
    EXPECT_EQ(check.info->minorVersion, 14);
    EXPECT_EQ(check.info->ClusterBytes(), 512u * c.sectorsPerCluster);
    EXPECT_EQ(check.info->volumeSectors, 125698048u);
    // 64 MiB containers belong to major version 3 and up; a sector said to be 1.x gives 0, though
    // the rest of its layout is unchanged.
    EXPECT_EQ(check.info->containerBytes, c.major >= 3 ? 64u << 20 : 0u);
  }
  Bytes eight;
  eight.b = real;
  eight.Put<std::uint32_t>(36, 16);
  EXPECT_EQ(DescribeRefusal(*CheckBootSector(eight.b).refusal),
            "clusters of 8192 bytes; a 3.x volume has 4 KiB or 64 KiB clusters");
}

TEST(BootSector, ProbedInAnImage) {
  const std::vector<std::uint8_t> real = refsdig::test::ReadRealFixture("volume_header.1");
  if (real.empty()) GTEST_SKIP() << "the real ReFS structures are not beside this checkout";
  // Zeros, then the real sector at byte 4096, then a sector with 4 KiB
  // sectors and 16 per cluster, then one with 32 KiB sectors, and then 100
  // bytes: where the image ends inside the last 512.
  Bytes sector4k;
  // Both altered sectors keep 64 KiB clusters, 4096 x 16 and 32768 x 2, so the cluster size check
  // accepts them and the sector size is what differs.
  sector4k.b = real;
  sector4k.Put<std::uint32_t>(32, 4096).Put<std::uint32_t>(36, 16);
  Bytes sector32k;
  sector32k.b = real;
  sector32k.Put<std::uint32_t>(32, 32768).Put<std::uint32_t>(36, 2);
  std::vector<std::uint8_t> bytes(4096);
  // Just 512 bytes of each are taken, which puts them at 4096, 4608 and 5120 and the tail at 5632.
  // The table below depends on these offsets.
  for (const std::vector<std::uint8_t>* part :
       std::vector<const std::vector<std::uint8_t>*>{&real, &sector4k.b, &sector32k.b})
    bytes.insert(bytes.end(), part->begin(), part->begin() + 512);
  bytes.resize(bytes.size() + 100);
  test::MemoryImage image(bytes);

  struct Case {
    const char* name;
    std::uint64_t at;
    std::uint32_t preferred;
    bool accepted;
    std::uint32_t sectorSize;  // ChooseSectorSize
  };
  // An accepted sector overrides the preferred size, as 512 does over 4096 at the real one. After
  // a refusal the preferred size stands, and a preference of 0 gives 512. Sectors of 32 KiB are
  // larger than a 16 KiB block, so there 1024 stands although the sector is accepted.
  const Case cases[] = {
      {"zeros, nothing preferred", 0, 0, false, 512},
      {"zeros, 4096 preferred", 0, 4096, false, 4096},
      {"the real sector", 4096, 4096, true, 512},
      {"4 KiB sectors", 4608, 0, true, 4096},
      // Sectors that hold no whole metadata block name no size to read with.
      {"32 KiB sectors", 5120, 1024, true, 1024},
      {"the image ends inside", 5632, 0, false, 512},
      {"past the end", 1 << 20, 0, false, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BootSectorCheck probe = ProbeBootSector(image, c.at);
    EXPECT_EQ(probe.info.has_value(), c.accepted);
    EXPECT_NE(probe.info.has_value(), probe.refusal.has_value());
    EXPECT_EQ(ChooseSectorSize(image, c.at, c.preferred), c.sectorSize);
    // The image is 5732 bytes long, so from 5632 on fewer than 512 bytes remain. The zeros at 0
    // are refused too, but for their content, so they are left out here.
    if (c.at >= 5632) {
      ASSERT_TRUE(probe.refusal);
      EXPECT_EQ(probe.refusal->fault, BootSectorFault::kShort);
      EXPECT_EQ(DescribeRefusal(*probe.refusal), "the image ends before 512 bytes there");
    }
  }
}

TEST(BootSector, AVolumeLargerThan64BitsHasNoSize) {
  BootSectorInfo info;
  info.bytesPerSector = 4096;
  // 2^52 sectors of 2^12 bytes are 2^64, one more than 64 bits can hold.
  info.volumeSectors = std::uint64_t{1} << 52;
  EXPECT_FALSE(info.VolumeBytes());
  // One sector fewer gives 2^64 - 4096, which fits, so the limit is exact.
  info.volumeSectors = (std::uint64_t{1} << 52) - 1;
  EXPECT_EQ(info.VolumeBytes(), ((std::uint64_t{1} << 52) - 1) * 4096);
}

}  // namespace
}  // namespace refsdig::host

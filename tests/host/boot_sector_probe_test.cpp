// The host's reading of boot sectors, on the real one and broken copies.
#include <gtest/gtest.h>

#include "host/image/boot_sector_probe.h"
#include "tests/support/bytes.h"

namespace refsdig::host {
namespace {

using refsdig::test::Bytes;

TEST(BootSector, TheRealOneAndBrokenCopies) {
  const std::vector<std::uint8_t> real = refsdig::test::ReadRealFixture("volume_header.1");
  if (real.empty()) GTEST_SKIP() << "the real ReFS structures are not beside this checkout";
  const BootSectorCheck good = CheckBootSector(real);
  ASSERT_TRUE(good.info) << good.refusal;
  EXPECT_EQ(good.info->fileSystemName, "ReFS");
  EXPECT_EQ(good.info->bytesPerSector, 512u);
  EXPECT_EQ(good.info->sectorsPerCluster, 128u);
  EXPECT_EQ(good.info->volumeSectors, 1966080u);
  EXPECT_EQ(good.info->SectorsPerBlock(), 32u);
  EXPECT_EQ(good.info->BlockCount(), 1966080u / 32);
  EXPECT_EQ(good.info->majorVersion, 1);

  struct Case {
    const char* name;
    void (*breakIt)(Bytes&);
    bool accepted;
  };
  const Case cases[] = {
      {"as read", [](Bytes&) {}, true},
      {"name in other case", [](Bytes& b) { b.PutText(3, "rEfs"); }, true},
      {"other name", [](Bytes& b) { b.PutText(3, "NTFS"); }, false},
      {"other signature", [](Bytes& b) { b.PutText(16, "FSRT"); }, false},
      {"length 511", [](Bytes& b) { b.Put<std::uint16_t>(20, 511); }, false},
      {"520-byte sectors", [](Bytes& b) { b.Put<std::uint32_t>(32, 520); }, false},
      {"4 KiB clusters", [](Bytes& b) { b.Put<std::uint32_t>(36, 8); }, false},
      {"4096-byte sectors, 16 per cluster",
       [](Bytes& b) { b.Put<std::uint32_t>(32, 4096).Put<std::uint32_t>(36, 16); }, true},
      {"negative size", [](Bytes& b) { b.Put<std::int64_t>(24, -1); }, false},
  };
  for (const Case& c : cases) {
    Bytes sector;
    sector.b = real;
    c.breakIt(sector);
    const BootSectorCheck check = CheckBootSector(sector.b);
    EXPECT_EQ(check.info.has_value(), c.accepted) << c.name << ": " << check.refusal;
    EXPECT_EQ(check.refusal.empty(), c.accepted) << c.name;
  }
  EXPECT_FALSE(CheckBootSector(std::span(real).first(511)).info);
}

}  // namespace
}  // namespace refsdig::host

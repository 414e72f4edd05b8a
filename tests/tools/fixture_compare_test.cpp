// The writer's boot sector, superblock and checkpoint against the same
// structures cut from a volume that Windows formatted, field by field.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/bytes.h"
#include "tests/tools/image_walk.h"
#include "tests/tools/temp_folder.h"
#include "tools/image_writer.h"
#include "tools/ondisk_layout.h"

namespace refsdig::mkimage {
namespace {

// Size in bytes of one metadata block, which turns block numbers into image offsets.
constexpr std::uint64_t kBlock = 16384;

// Copies with memcpy, so `off` needs no alignment. There is no range check: the caller must keep
// `off + sizeof(T)` within the block. Bytes are taken in host order.
template <class T>
T At(const std::vector<std::uint8_t>& b, std::size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// Both blocks must hold at least `off + width` bytes. SetUp fixes the sizes of all six buffers
// before a test compares them.
bool SameBytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
               std::size_t off, std::size_t width) {
  return std::memcmp(a.data() + off, b.data() + off, width) == 0;
}

// A field and what must hold in the real structure and ours alike.
struct Field {
  const char* name;
  std::size_t offset;
  std::size_t width;  // compared byte for byte when `holds` is empty
  // When set, this replaces the byte comparison, and offset and width are ignored. Lambdas given
  // here must capture nothing to convert to a plain function pointer.
  bool (*holds)(const std::vector<std::uint8_t>& block) = nullptr;
};

// Uses EXPECT rather than ASSERT, so one run reports every field that differs. A predicate is
// asked of each block separately and its message says which one failed.
void Compare(const std::vector<std::uint8_t>& real, const std::vector<std::uint8_t>& ours,
             std::initializer_list<Field> fields) {
  for (const Field& f : fields) {
    if (f.holds) {
      EXPECT_TRUE(f.holds(real)) << f.name << " (real)";
      EXPECT_TRUE(f.holds(ours)) << f.name << " (ours)";
    } else {
      EXPECT_TRUE(SameBytes(real, ours, f.offset, f.width)) << f.name;
    }
  }
}

// Loads the three real structures, writes an image of the same sector count and reads our
// counterparts from it. Each test then compares one pair.
class FixtureCompare : public ::testing::Test {
 protected:
  void SetUp() override {
    boot_ = refsdig::test::ReadRealFixture("volume_header.1");
    superblock_ = refsdig::test::ReadRealFixture("superblock.1");
    checkpoint_ = refsdig::test::ReadRealFixture("checkpoint.1");
    // Skipping in SetUp also keeps the test body from running. The sizes must hold before the
    // sector count is read from the boot sector below.
    if (boot_.size() != 512 || superblock_.size() != kBlock || checkpoint_.size() != kBlock)
      GTEST_SKIP()
          << "the real ReFS structures (shared/fixtures/refs-v1) are not beside this checkout";
    // The real volume's geometry: 512-byte sectors, 1,966,080 of them.
    DiskDescription disk;
    VolumeDescription& v = disk.volumes.emplace_back();
    // The sector count is itself a compared field, so it comes from the real header: 1,966,080
    // sectors of 512 bytes are 960 MiB.
    v.sector_count = At<std::uint64_t>(boot_, 24);
    v.root.files.push_back({.name = "a.txt", .size = 100});
    const auto written = WriteImage(disk, folder_ / "real.img");
    // Must stop here on failure, since the next line dereferences the manifest.
    ASSERT_TRUE(written) << written.error;
    manifest_ = *written.manifest;
    test::ImageReader image(folder_ / "real.img");
    ours_boot_ = image.Read(0, 512);
    // The volume starts at image offset 0, so block 30 lies at byte 491,520.
    ours_superblock_ = image.Read(30 * kBlock, kBlock);
    ours_checkpoint_ = image.Read(manifest_.volumes[0].checkpoint_blocks[0] * kBlock, kBlock);
  }

  test::TempFolder folder_;
  Manifest manifest_;
  std::vector<std::uint8_t> boot_, superblock_, checkpoint_;
  std::vector<std::uint8_t> ours_boot_, ours_superblock_, ours_checkpoint_;
};

TEST_F(FixtureCompare, BootSector) {
  // The checksum at offset 22 is left out of this list and recomputed for each sector below.
  Compare(boot_, ours_boot_,
          {{"jump", 0, 3},
           {"file-system name", 3, 8},
           {"signature", 16, 4},
           {"structure length", 20, 2},
           {"sectors in the volume", 24, 8},
           {"bytes per sector", 32, 4},
           {"sectors per cluster", 36, 4},
           {"version", 40, 2}});
  // Our checksum function reproduces the real one, and we store it.
  EXPECT_EQ(layout::BootSectorChecksum(boot_), At<std::uint16_t>(boot_, 22));
  EXPECT_EQ(layout::BootSectorChecksum(ours_boot_), At<std::uint16_t>(ours_boot_, 22));
}

TEST_F(FixtureCompare, Superblock) {
  // The fixed offset 0xB8 is the info word of a reference starting at 0xB0, as that word lies 8
  // bytes into a reference.
  Compare(superblock_, ours_superblock_,
          {{"own block number", 0, 8},
           {"header value", 8, 8},
           {"object id", 24, 8},
           {"header word at 32", 32, 8},
           {"version word", 72, 8},
           {"checkpoint pair offset", 80, 4},
           {"checkpoint count", 84, 4},
           {"self-reference offset", 88, 4},
           {"reference length", 92, 4},
           {"self-reference names block 30", 0, 0,
            [](const std::vector<std::uint8_t>& b) {
              // Follows the offset stored at 88 instead of assuming where the self-reference lies.
              return At<std::uint64_t>(b, At<std::uint32_t>(b, 88)) == 30;
            }},
           {"self-reference checksum info", 0xB8, 8},
           {"self-reference checksum is set", 0, 0,
            [](const std::vector<std::uint8_t>& b) {
              // Only a nonzero value is asked for, because a checksum depends on the whole block's
              // contents.
              return At<std::uint64_t>(b, At<std::uint32_t>(b, 88) + 16) != 0;
            }},
           {"two checkpoints, apart", 0, 0, [](const std::vector<std::uint8_t>& b) {
              // The word at 80 is the offset of two adjacent block numbers. They may differ
              // between the volumes, but must be distinct and lie beyond the superblock's block
              // 30.
              const std::uint32_t p = At<std::uint32_t>(b, 80);
              return At<std::uint64_t>(b, p) > 30 && At<std::uint64_t>(b, p + 8) > 30 &&
                     At<std::uint64_t>(b, p) != At<std::uint64_t>(b, p + 8);
            }}});
}

TEST_F(FixtureCompare, Checkpoint) {
  // Block numbers and checksums are tested by predicate, since the two checkpoints need not share
  // them; the layout offsets must match byte for byte.
  Compare(
      checkpoint_, ours_checkpoint_,
      {{"object id", 24, 8},
       {"header word at 32", 32, 8},
       {"body words at 48", 48, 4},
       {"version", 52, 4},
       {"self-reference offset", 56, 4},
       {"table reference size", 60, 4},
       {"end of the reference area and the word after it", 72, 8},
       {"table count", 88, 4},
       {"offsets of the six table references", 92, 24},
       {"body repeats the header value", 0, 0,
        [](const std::vector<std::uint8_t>& b) {
          return At<std::uint64_t>(b, 64) == At<std::uint64_t>(b, 8);
        }},
       {"self-reference names the block itself", 0, 0,
        [](const std::vector<std::uint8_t>& b) {
          const std::uint32_t self = At<std::uint32_t>(b, 56);
          return At<std::uint64_t>(b, self) == At<std::uint64_t>(b, 0) &&
                 At<std::uint64_t>(b, self + 16) != 0;
        }},
       {"every reference has checksum type 2, offset 8, length 8", 0, 0,
        [](const std::vector<std::uint8_t>& b) {
          if (At<std::uint64_t>(b, At<std::uint32_t>(b, 56) + 8) != layout::kReferenceChecksumInfo)
            return false;
          // The offsets form an array of 32-bit words at 92; the last, for i = 5, is at 112, so
          // the array ends before byte 116.
          for (std::size_t i = 0; i < 6; ++i)
            if (At<std::uint64_t>(b, At<std::uint32_t>(b, 92 + 4 * i) + 8) !=
                layout::kReferenceChecksumInfo)
              return false;
          return true;
        }}});
  // In our image the first reference is the object table's root.
  EXPECT_EQ(At<std::uint64_t>(ours_checkpoint_, At<std::uint32_t>(ours_checkpoint_, 92)),
            manifest_.volumes[0].object_table_block);
}

}  // namespace
}  // namespace refsdig::mkimage

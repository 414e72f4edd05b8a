// Structures cut from a volume that Windows formatted.
#include <gtest/gtest.h>

#include "format/block_buffer.h"
#include "format/block_header.h"
#include "format/block_reference.h"
#include "format/boot_sector.h"
#include "format/checkpoint.h"
#include "format/superblock.h"
#include "tests/support/bytes.h"

namespace refsdig {
namespace {

// Without the fixtures folder the result is empty and the test skips itself. With the folder
// there, a file of the wrong size counts as a failure, so a damaged fixture does not pass
// unnoticed.
std::vector<std::uint8_t> Load(const std::string& name, std::size_t size) {
  if (!test::RealFixturesFolder()) return {};
  auto bytes = test::ReadRealFixture(name);
  EXPECT_EQ(bytes.size(), size) << name;
  return bytes;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// has to be the test itself.
#define REQUIRE_FIXTURE(bytes) \
  if ((bytes).empty())         \
  GTEST_SKIP() << "real structures not found beside the checkout (../shared/fixtures)"

TEST(RealVolume, BootSectorGivesThirtyTwoSectorsPerBlock) {
  const auto bytes = Load("volume_header.1", 512);
  REQUIRE_FIXTURE(bytes);
  CReFSDBR parser;
  ASSERT_EQ(parser.Parse(ByteView(bytes.data(), bytes.size())), 1);
  EXPECT_EQ(parser.BytesPerSector(), 512u);
  EXPECT_EQ(parser.SectorsPerCluster(), 128u);
  // 512 * 128 gives clusters of 64 KiB, while a block is 16 KiB, hence 16384 / 512 = 32.
  EXPECT_EQ(parser.SectorsPerBlock(), 32u);
  EXPECT_EQ(parser.VolumeSectors(), 1'966'080);
  EXPECT_EQ(parser.MajorVersion(), 1);
  EXPECT_EQ(parser.MinorVersion(), 2);
}

TEST(RealVolume, SuperblockNamesItsCheckpoints) {
  const auto bytes = Load("superblock.1", 16384);
  REQUIRE_FIXTURE(bytes);
  const ByteView block(bytes.data(), bytes.size());
  CReFSBlockHeader header;
  ASSERT_EQ(DecodeAt(block, header, 0), 1);
  EXPECT_EQ(header.BlockNumber(), 30u);
  EXPECT_EQ(header.Class(), BlockClass::SuperblockOrCheckpoint);

  CL0MDBlockHeader body;
  ASSERT_EQ(DecodeAt(block, body, CL0MDBlockHeader::kBlockOffset), 1);
  const std::uint32_t at = body.CheckpointsOffset();
  // Two block numbers of 8 bytes lie side by side at the offset. The first, 0x286, is the number
  // the checkpoint fixture carries in its own header.
  EXPECT_EQ(block.Read<std::uint64_t>(at), 0x286u);
  EXPECT_EQ(block.Read<std::uint64_t>(at + 8), 0x1CECu);
}

TEST(RealVolume, CheckpointRepeatsItsHeaderAndListsSixTables) {
  const auto bytes = Load("checkpoint.1", 16384);
  REQUIRE_FIXTURE(bytes);
  const ByteView block(bytes.data(), bytes.size());
  CReFSBlockHeader header;
  ASSERT_EQ(DecodeAt(block, header, 0), 1);
  EXPECT_EQ(header.BlockNumber(), 0x286u);
  EXPECT_EQ(header.SequenceValue(), 10u);

  CL1MDBlock body;
  body.SetExpectedValue(header.SequenceValue());
  ASSERT_EQ(DecodeAt(block, body, CL1MDBlock::kBlockOffset), 1);
  // The same bytes are decoded again with a value one too high, which shows that the comparison
  // with the header decides and not the body alone.
  body.SetExpectedValue(header.SequenceValue() + 1);
  EXPECT_EQ(DecodeAt(block, body, CL1MDBlock::kBlockOffset), 0) << "another header's value";

  // The references lie back to back from the body's offset on.
  const std::uint64_t kTables[6] = {0x77, 0x22, 0x2A, 0x2B, 0x7C, 0x7A};
  for (std::uint32_t i = 0; i < 6; ++i) {
    CReFSBlockNumber reference;
    // The volume's sectors divided by 32 sectors per block give 61440 blocks, the highest number a
    // reference may hold.
    reference.SetBound(1'966'080 / 32);
    // References are 24 bytes long, so the sixth starts 120 bytes after the first. The offset is
    // taken after the refused decode above, so it has to be still available then.
    ASSERT_EQ(DecodeAt(block, reference, body.ReferencesOffset() + 24 * i), 1) << i;
    EXPECT_EQ(reference.Block(), kTables[i]) << i;
  }
}

}  // namespace
}  // namespace refsdig

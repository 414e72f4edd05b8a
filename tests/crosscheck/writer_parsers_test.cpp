// The image writer is an encoder of its own; here the library's parsers
// read what it wrote, structure by structure.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include <unistd.h>

#include "format/block_buffer.h"
#include "format/block_header.h"
#include "format/block_reference.h"
#include "format/boot_sector.h"
#include "format/checkpoint.h"
#include "format/node_header.h"
#include "format/superblock.h"
#include "format/table_header.h"
#include "tests/support/file_device.h"
#include "tools/image_writer.h"

namespace refsdig {
namespace {

namespace mk = refsdig::mkimage;

// Ties the image file to a scope. The path is stored before the writer runs, so an image left half
// written is removed as well.
struct Written {
  std::filesystem::path image;
  mk::Manifest manifest;
  ~Written() { std::filesystem::remove(image); }
};

// Returns void because ASSERT_TRUE can only leave a void function, so the result goes through the
// reference. The process id keeps test processes running side by side from sharing a file; within
// one process the name repeats, and the previous Written has to be gone before the next call.
void WriteDisk(const mk::DiskDescription& disk, Written& out) {
  out.image = std::filesystem::path(testing::TempDir()) /
              ("refsdig_cross_" + std::to_string(::getpid()) + ".img");
  mk::WriteOutcome written = mk::WriteImage(disk, out.image, false);
  ASSERT_TRUE(written) << written.error;
  out.manifest = *written.manifest;
}

// Turns a block number counted from the start of the volume into a sector of the device. The
// buffer is one 16 KiB block, so sectors_per_block times the sector size must come to 16384, as
// with 32 sectors of 512 bytes or 4 of 4096. A failed read is reported, but the test goes on with
// the bytes the buffer then holds.
std::vector<std::uint8_t> ReadBlock(test::FileDevice& device, const mk::ManifestVolume& volume,
                                    std::uint64_t block) {
  std::vector<std::uint8_t> bytes(16384);
  const std::uint64_t perBlock = volume.sectors_per_block;
  const std::uint64_t first = volume.first_sector + block * perBlock;
  EXPECT_TRUE(device.ReadSectors(bytes.data(), first, perBlock)) << block;
  return bytes;
}

TEST(WriterAndParsers, EveryMetadataStructureTheWriterEmitsIsAccepted) {
  for (const std::uint32_t sectorSize : {512u, 1024u, 2048u, 4096u}) {
    mk::DiskDescription disk = mk::DemoPreset(3);
    disk.sector_size = sectorSize;
    for (mk::VolumeDescription& volume : disk.volumes) {
      // Rescales positions counted in 512-byte sectors so that they keep their place in bytes:
      // sector 2048 becomes 256 at 4096 bytes per sector. The product comes first, as 512 / 4096
      // alone would be zero.
      volume.first_sector = volume.first_sector * 512 / sectorSize;
      volume.sector_count = volume.sector_count * 512 / sectorSize;
      volume.bytes_per_sector = 0;
    }
    Written written;
    WriteDisk(disk, written);
    // A failed ASSERT inside WriteDisk leaves only that helper, so the test has to stop itself
    // before it uses an empty manifest.
    if (HasFatalFailure()) return;
    // Declared after the image's owner and so destroyed before it, which means the device is gone
    // by the time the file is removed.
    test::FileDevice device(written.image, sectorSize);
    for (const mk::ManifestVolume& volume : written.manifest.volumes) {
      SCOPED_TRACE(testing::Message()
                   << sectorSize << "-byte sectors, volume at " << volume.first_sector);
      std::vector<std::uint8_t> sector(sectorSize);
      ASSERT_TRUE(device.ReadSectors(sector.data(), volume.first_sector, 1));
      CReFSDBR boot;
      ASSERT_EQ(boot.Parse(ByteView(sector.data(), sector.size())), 1);
      EXPECT_EQ(boot.SectorsPerBlock(), volume.sectors_per_block);
      EXPECT_EQ(static_cast<std::uint64_t>(boot.VolumeSectors()) / boot.SectorsPerBlock(),
                volume.block_count);

      const auto super = ReadBlock(device, volume, volume.superblock_block);
      const ByteView superView(super.data(), super.size());
      CReFSBlockHeader header;
      // The same header object decodes the blocks further down, so this bound holds for the
      // checkpoints and tables of the volume too.
      header.SetBound(volume.block_count);
      ASSERT_EQ(DecodeAt(superView, header, 0), 1);
      CL0MDBlockHeader superBody;
      ASSERT_EQ(DecodeAt(superView, superBody, CL0MDBlockHeader::kBlockOffset), 1);
      // The offset counts from the start of the block, not of the body, so it is applied to the
      // whole view.
      EXPECT_EQ(superView.Read<std::uint64_t>(superBody.CheckpointsOffset()),
                volume.checkpoint_blocks[0]);

      for (const std::uint64_t checkpoint : volume.checkpoint_blocks) {
        const auto block = ReadBlock(device, volume, checkpoint);
        const ByteView view(block.data(), block.size());
        ASSERT_EQ(DecodeAt(view, header, 0), 1) << checkpoint;
        CL1MDBlock body;
        // The checkpoint body is accepted only if it repeats the value in its block header, so the
        // header must be decoded first and its value passed on before the body is.
        body.SetExpectedValue(header.SequenceValue());
        ASSERT_EQ(DecodeAt(view, body, CL1MDBlock::kBlockOffset), 1) << checkpoint;
        CReFSBlockNumber reference;
        reference.SetBound(volume.block_count);
        // Only the first reference of the checkpoint is followed here, and it has to lead to the
        // object table.
        EXPECT_EQ(DecodeAt(view, reference, body.ReferencesOffset()), 1);
        EXPECT_EQ(reference.Block(), volume.object_table_block);
      }

      for (const mk::ManifestTable& table : volume.tables) {
        for (const std::uint64_t number : table.blocks) {
          const auto block = ReadBlock(device, volume, number);
          const ByteView view(block.data(), block.size());
          ASSERT_EQ(DecodeAt(view, header, 0), 1) << std::hex << table.object_id;
          // A block carries its own number, which shows that the writer put it where the manifest
          // says.
          EXPECT_EQ(header.BlockNumber(), number);
          EXPECT_EQ(header.ObjectId(), table.object_id);
          EXPECT_NE(header.Class(), BlockClass::Refused);
          CMetadataTableHeader tableHeader;
          ASSERT_EQ(DecodeAt(view, tableHeader, CReFSBlockHeader::kSize), 1) << number;
          CMTAEntry node;
          // The node header follows the table header, whose length is read from the block itself.
          // That is why the table header has to decode before this offset can be worked out.
          EXPECT_EQ(DecodeAt(view, node, CReFSBlockHeader::kSize + tableHeader.Length()), 1)
              << number;
        }
      }
    }
  }
}

}  // namespace
}  // namespace refsdig

/*
 * Encodes a planned volume's metadata one block at a time and writes each block to its place in
 * the image. The allocation's jobs run in their given order, and a job's type picks its encoder.
 * Encoders of tree nodes leave the block's checksum in the plan, where the encoder of the
 * referring block picks it up, so children have to come before parents and table roots before
 * checkpoints. The superblock and boot sectors follow the jobs. One random source and one serial
 * number serve the whole run.
 */
#include "tools/metadata_blocks.h"

#include <algorithm>
#include <span>
#include <vector>

#include "tools/entry_encoding.h"
#include "tools/node_encoding.h"
#include "tools/table_plan.h"

namespace refsdig::mkimage {

using namespace layout;

namespace {

class MetadataEncoder {
 public:
  MetadataEncoder(VolumePlan& plan, const VolumeAllocation& allocation, SeededRandom& random)
      : plan_(plan), allocation_(allocation), random_(random), volume_(plan.description) {}

  // The order of random draws is part of the result: serial number first, then random checkpoint
  // damage in job order, then the superblock's GUID and damage. Moving a draw changes the image a
  // given seed produces. The serial has to exist before the first job because table entries are
  // encoded with it, and the boot sector repeats it.
  void Write(ImageFile& image) {
    serial_ = random_.Next();
    std::vector<std::uint8_t> block(kBlockSize);
    for (const MetadataJob& job : allocation_.jobs) {
      // The buffer is reused, and the encoders put fields at fixed places without clearing the
      // gaps, so bytes of the previous block would otherwise leak into this one and its checksum.
      std::fill(block.begin(), block.end(), 0);
      const std::uint64_t number = std::visit(
          [&](const auto& j) {
            Encode(j, block);
            return j.block;
          },
          job);
      image.Write(plan_.geometry.BlockByte(number), block);
    }
    EncodeSuperblock(block);
    image.Write(plan_.geometry.BlockByte(kSuperblockBlock), block);
    WriteBootSectors(image);
  }

 private:
  // Child extent blocks were written with the record that first held them.
  std::uint64_t GenerationOf(const FileItem& file) const {
    // A generation of 0 means the file has none of its own, and its extent blocks take the plan's
    // table generation.
    return file.generation != 0 ? file.generation : plan_.TableGeneration();
  }

  // A leaf is a half-open range of the file's runs: {3, 7} encodes runs 3 to 6. The block carries
  // the object id of the file's directory, and the checksum stored at the end is what the index
  // job reads.
  void Encode(const ExtentLeafJob& job, std::span<std::uint8_t> block) {
    FileItem& file = plan_.files[job.file];
    const auto [first, last] = file.tree->leaves[job.leaf];
    EncodeExtentLeafBlock(block,
                          {job.block, GenerationOf(file), plan_.dirs[file.dir].object_id, false,
                           NodeKind(0, false), volume_.index_end},
                          std::span(file.runs).subspan(first, last - first),
                          FileBlockAt(file, first));
    file.tree->leaf_checksums[job.leaf] = BlockChecksum(block);
  }

  // Holds one reference per leaf in the half-open range, keyed by the file block at which that
  // leaf's first run starts. The leaves' checksums must already be in the plan.
  void Encode(const ExtentIndexJob& job, std::span<std::uint8_t> block) {
    FileItem& file = plan_.files[job.file];
    const ExtentPlan& tree = *file.tree;
    std::vector<NodeEntry> refs;
    for (std::uint32_t i = tree.indexes[job.index].first; i < tree.indexes[job.index].second; ++i)
      refs.push_back({ExtentIndexKey(FileBlockAt(file, tree.leaves[i].first)),
                      Reference(tree.leaf_blocks[i], tree.leaf_checksums[i])});
    EncodeTableBlock(block,
                     {job.block, GenerationOf(file), plan_.dirs[file.dir].object_id, false,
                      NodeKind(1, false), volume_.index_end},
                     refs);
    file.tree->index_checksums[job.index] = BlockChecksum(block);
  }

  // The node's begin and end count table entries at level 0, but nodes of the level below at
  // higher levels. The topmost level is the root, so a table with a single level has a node that
  // is leaf and root at once.
  void Encode(const TableNodeJob& job, std::span<std::uint8_t> block) {
    TablePlan& table = plan_.tables[job.table];
    NodePlan& node = table.levels[job.level][job.node];
    const bool root = job.level + 1 == table.levels.size();
    std::vector<NodeEntry> entries;
    if (job.level == 0) {
      for (std::uint32_t i = node.begin; i < node.end; ++i)
        entries.push_back(EncodeEntry(plan_, table.entries[i], serial_));
    } else {
      for (std::uint32_t i = node.begin; i < node.end; ++i) {
        const NodePlan& child = table.levels[job.level - 1][i];
        auto key = LargestKey(plan_, table, child);
        // A child without a largest key still needs a reference, so it gets a block-reference key
        // instead.
        if (!key) key = U64Key(kKeyBlockReference, kBlockReferenceKeyLength);
        entries.push_back({std::move(*key), Reference(child.block, child.checksum)});
      }
    }
    EncodeTableBlock(block,
                     {job.block, table.sequence, table.object_id, root,
                      NodeKind(static_cast<std::uint8_t>(job.level), root), volume_.index_end},
                     entries);
    node.checksum = BlockChecksum(block);
  }

  // Stale copies carry their own sequence number, and their checksum is not kept in the plan.
  void Encode(const StaleCopyJob& job, std::span<std::uint8_t> block) {
    const StalePlan& stale = plan_.stales[job.stale];
    std::vector<NodeEntry> entries;
    for (const EntryRef& e : stale.entries) entries.push_back(EncodeEntry(plan_, e, serial_));
    EncodeTableBlock(block,
                     {job.block, stale.sequence, plan_.dirs[stale.dir].object_id, stale.root,
                      NodeKind(0, stale.root), volume_.index_end},
                     entries);
  }

  void Encode(const CheckpointJob& job, std::span<std::uint8_t> block) {
    // Copy 0 is the newest: with a newest generation of 10, copy 0 gets sequence 10 and copy 1
    // gets 9.
    const std::uint64_t sequence = plan_.newest_generation - job.which;
    PutBlockHeader(block, job.block, sequence, kObjectIdCheckpoint);
    Put<std::uint16_t>(block, kCheckpointMajorAt, volume_.major_version);
    Put<std::uint16_t>(block, kCheckpointMinorAt, volume_.minor_version);
    Put<std::uint32_t>(block, kCheckpointSelfOffsetAt, kCheckpointSelfAt);
    Put<std::uint32_t>(block, kCheckpointReferenceSizeAt, kReferenceSize);
    Put<std::uint64_t>(block, kCheckpointSequenceAt, sequence);
    Put<std::uint32_t>(block, kCheckpointAreaEndAt,
                       kCheckpointTablesAt + kCheckpointTableCount * kReferenceSize);
    Put<std::uint32_t>(block, kCheckpointTrailerAt, kCheckpointTrailer);
    Put<std::uint32_t>(block, kCheckpointTableCountAt, kCheckpointTableCount);
    // The object table comes first and the system tables follow in plan order. Together they must
    // supply at least kCheckpointTableCount tables, since the loop below indexes the list by that
    // count.
    std::vector<std::uint32_t> tables{plan_.object_table};
    tables.insert(tables.end(), plan_.system_tables.begin(), plan_.system_tables.end());
    for (std::uint32_t i = 0; i < kCheckpointTableCount; ++i) {
      const std::uint32_t at = kCheckpointTablesAt + i * kReferenceSize;
      Put<std::uint32_t>(block, kCheckpointTableOffsetsAt + 4 * i, at);
      const NodePlan& root = plan_.tables[tables[i]].Root();
      PutReference(block, at, root.block, root.checksum);
    }
    // Damage comes before the self-reference so that even a damaged block
    // names itself with the checksum of what it holds.
    switch (volume_.checkpoint_damage[job.which]) {
      case CheckpointDamage::kNone: break;
      case CheckpointDamage::kHeader:
        Put<std::uint64_t>(block, kBlockObjectIdAt, kObjectIdObjectTable);
        break;
      case CheckpointDamage::kBody:
        Put<std::uint64_t>(block, kCheckpointSequenceAt, sequence + 1);
        break;
      case CheckpointDamage::kReferenceCount:
        Put<std::uint32_t>(block, kCheckpointTableCountAt, kCheckpointTableCount - 1);
        break;
      // Returns before the self-reference is written, so the block stays random throughout.
      case CheckpointDamage::kRandom: FillRandom(block); return;
    }
    // The checksum is taken while its own field is still zero and then put there. Whoever verifies
    // it has to zero that field first.
    PutReference(block, kCheckpointSelfAt, job.block, 0);
    Put<std::uint64_t>(block, kCheckpointSelfAt + kReferenceChecksumAt, BlockChecksum(block));
  }

  // Takes one draw per 8 bytes, 2048 for a 16 KiB block, which also shifts the values drawn
  // afterwards.
  void FillRandom(std::span<std::uint8_t> block) {
    for (std::size_t i = 0; i < block.size(); i += 8) Put<std::uint64_t>(block, i, random_.Next());
  }

  void EncodeSuperblock(std::span<std::uint8_t> block) {
    std::fill(block.begin(), block.end(), 0);
    PutBlockHeader(block, kSuperblockBlock, 0, kObjectIdCheckpoint);
    for (std::size_t i = 0; i < 16; i += 8)
      Put<std::uint64_t>(block, kSuperblockGuidAt + i, random_.Next());
    Put<std::uint64_t>(block, kSuperblockVersionAt, kSuperblockVersion);
    Put<std::uint32_t>(block, kSuperblockCheckpointOffsetAt, kSuperblockCheckpointsAt);
    Put<std::uint32_t>(block, kSuperblockCheckpointCountAt, kCheckpointCount);
    Put<std::uint32_t>(block, kSuperblockSelfOffsetAt, kSuperblockSelfAt);
    Put<std::uint32_t>(block, kSuperblockReferenceLengthAt, kReferenceSize);
    for (std::uint32_t i = 0; i < kCheckpointCount; ++i)
      Put<std::uint64_t>(block, kSuperblockCheckpointsAt + 8 * i, allocation_.checkpoints[i]);
    switch (volume_.superblock_damage) {
      case SuperblockDamage::kNone: break;
      case SuperblockDamage::kHeader: Put<std::uint64_t>(block, kBlockObjectIdAt, 1); break;
      case SuperblockDamage::kBody:
        Put<std::uint32_t>(block, kSuperblockReferenceLengthAt, 0);
        break;
      case SuperblockDamage::kCheckpointPointers:
        // These numbers lie past the volume's last block: with 1000 blocks the first pointer
        // becomes 1001.
        for (std::uint32_t i = 0; i < kCheckpointCount; ++i)
          Put<std::uint64_t>(block, kSuperblockCheckpointsAt + 8 * i,
                             plan_.geometry.block_count + 1 + i);
        break;
      case SuperblockDamage::kRandom: FillRandom(block); break;
    }
    // As with checkpoints, the checksum is computed after the damage and matches it, so the damage
    // shows in the fields and not as a checksum mismatch.
    if (volume_.superblock_damage != SuperblockDamage::kRandom) {
      PutReference(block, kSuperblockSelfAt, kSuperblockBlock, 0);
      Put<std::uint64_t>(block, kSuperblockSelfAt + kReferenceChecksumAt, BlockChecksum(block));
    }
  }

  void WriteBootSectors(ImageFile& image) const {
    BootSectorFields f;
    f.name = volume_.boot_name;
    f.signature = volume_.boot_signature;
    if (f.name.size() > kBootNameWidth || f.signature.size() != 4)
      throw DescriptionError("boot name is up to 8 bytes, signature 4");
    f.sectors = volume_.sector_count;
    f.bytes_per_sector = plan_.geometry.bytes_per_sector;
    f.sectors_per_cluster = plan_.geometry.sectors_per_cluster;
    f.major = volume_.major_version;
    f.minor = volume_.minor_version;
    f.serial = serial_;
    const auto sector = EncodeBootSector(f);
    image.Write(plan_.geometry.start_byte, sector);
    // The backup goes into the volume's last sector. A volume of 2048 sectors of 512 bytes
    // starting at byte 1048576 has it at 1048576 + 2047 * 512 = 2096640.
    if (volume_.backup_boot_sector)
      image.Write(
          plan_.geometry.start_byte + (volume_.sector_count - 1) * plan_.geometry.bytes_per_sector,
          sector);
  }

  // Not const, because the encoders record checksums in it.
  VolumePlan& plan_;
  const VolumeAllocation& allocation_;
  SeededRandom& random_;
  // Refers to the description inside plan_, so the plan has to outlive the encoder.
  const VolumeDescription& volume_;
  std::uint64_t serial_ = 0;
};

}  // namespace

void WriteMetadata(VolumePlan& plan, const VolumeAllocation& allocation, SeededRandom& random,
                   ImageFile& image) {
  MetadataEncoder(plan, allocation, random).Write(image);
}

}  // namespace refsdig::mkimage

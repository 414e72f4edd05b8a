// The damage report of both searches on the image writer's damaged disks:
// each kind of damage the writer makes is counted where it lies, and an
// intact disk shows none.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "interface/damage_counts.h"
#include "refsdig/damage_report.h"
#include "refsdig/refsdig.h"
#include "tests/support/file_device.h"
#include "tests/support/recording_receiver.h"
#include "tests/support/writer_images.h"
#include "tools/image_writer.h"
#include "tools/ondisk_layout.h"

namespace refsdig {
namespace {

namespace mk = refsdig::mkimage;
using test::FileDevice;
using test::WriterFile;

constexpr std::uint32_t kSectorSize = 512;

class QuietProgress final : public IProgress {
 public:
  std::int32_t ReportProgress(ProgressReport*) override { return 0; }
  std::int32_t IsActive() override { return 1; }
  std::int32_t GetRunState() override { return 1; }
  void Reserved4() override {}
};

mk::DiskDescription SmallDisk() {
  mk::DiskDescription disk;
  disk.sector_size = kSectorSize;
  disk.seed = 11;
  mk::VolumeDescription& v = disk.volumes.emplace_back();
  v.first_sector = 0;
  v.sector_count = 32ull * 1024 * 1024 / kSectorSize;
  v.label = "Damaged";
  mk::DirectoryDescription& docs = v.root.directories.emplace_back();
  docs.name = "Documents";
  docs.files.push_back(WriterFile("report.txt", 100'000, 3));
  docs.files.push_back(WriterFile("big.bin", 900'000, 6, mk::ExtentForm::kChildBlocks));
  docs.files.push_back(
      WriterFile("old.txt", 5'000, 1, mk::ExtentForm::kAuto, mk::ItemState::kDeletedInSlack));
  for (int i = 0; i < 10; ++i)
    v.root.files.push_back(WriterFile("file" + std::to_string(i) + ".dat", 2'000));
  return disk;
}

using Counts = std::map<DamageKind, std::uint64_t>;

// Every kind with a non-zero count, and the blocks the report keeps.
struct Report {
  Counts counts;
  std::map<DamageKind, std::vector<std::uint64_t>> blocks;
};

Report Read(IDamageReport* report) {
  Report out;
  if (!report) return out;
  for (std::uint32_t k = 0; k < kDamageKindCount; ++k) {
    const auto kind = static_cast<DamageKind>(k);
    if (const std::uint64_t n = report->GetRefusalCount(kind)) {
      out.counts[kind] = n;
      std::vector<std::uint64_t> blocks(kDamageBlocksKept);
      blocks.resize(report->GetRefusedBlocks(kind, blocks.data(), kDamageBlocksKept));
      out.blocks[kind] = blocks;
    }
  }
  return out;
}

Report QuickDamage(const std::filesystem::path& image) {
  FileDevice device(image, kSectorSize);
  test::RecordingReceiver receiver;
  std::unique_ptr<IQuickFileSystemSearchController> search(KyCreateReFSQuickSearcher(nullptr));
  search->SetNodeReceiver(&receiver);
  QuietProgress progress;
  (void)search->Search(&device, &progress);
  return Read(search->GetDamageReport());
}

Report CompleteDamage(const std::filesystem::path& image) {
  FileDevice device(image, kSectorSize);
  test::RecordingReceiver receiver;
  std::unique_ptr<ICompleteFileSystemSearchController> search(KyCreateReFSSearcher(nullptr));
  search->SetNodeReceiver(&receiver);
  search->SetDevice(&device);
  constexpr std::int32_t kFeed = 2048;
  search->SetSectorsPerFeed(kFeed);
  search->Start();
  const auto sectors = static_cast<std::uint64_t>(device.GetSectorCount());
  for (std::uint64_t first = 0; first + kFeed <= sectors; first += kFeed)
    EXPECT_EQ(search->Feed(first, kFeed), 1);
  Report report = Read(search->GetDamageReport());
  // The records it found are the host's, as are the nodes it was handed.
  PartitionList found;
  search->GetFoundPartitions(found);
  search->Reset();
  search.reset();
  for (CSearchedPartitionInfo* record : found) delete record;
  return report;
}

std::filesystem::path WriteDisk(const mk::DiskDescription& disk, mk::Manifest& manifest) {
  manifest = test::WriteWriterImage(disk, "damage", "disk");
  return test::WriterImagePath("damage", "disk");
}

TEST(DamageReport, TheQuickSearchCountsEachDamagedStructureWhereItLies) {
  using Expect = std::map<DamageKind, std::vector<std::uint64_t>>;
  struct Case {
    const char* name;
    void (*damage)(mk::DiskDescription&);
    // The refused blocks by kind, from the manifest; each counted once.
    Expect (*expected)(const mk::ManifestVolume&);
  };
  const Case kCases[] = {
      {"as written", [](mk::DiskDescription&) {},
       [](const mk::ManifestVolume&) { return Expect{}; }},
      {"no boot sector", [](mk::DiskDescription& d) { d.volumes[0].boot_name = "NTFS"; },
       [](const mk::ManifestVolume&) {
         return Expect{{DamageKind::BootSector, {0}}};
       }},
      {"superblock header",
       [](mk::DiskDescription& d) {
         d.volumes[0].superblock_damage = mk::SuperblockDamage::kHeader;
       },
       [](const mk::ManifestVolume& v) {
         return Expect{{DamageKind::SuperblockHeader, {v.superblock_block}}};
       }},
      {"superblock random",
       [](mk::DiskDescription& d) {
         d.volumes[0].superblock_damage = mk::SuperblockDamage::kRandom;
       },
       [](const mk::ManifestVolume& v) {
         return Expect{{DamageKind::SuperblockHeader, {v.superblock_block}}};
       }},
      {"superblock body",
       [](mk::DiskDescription& d) { d.volumes[0].superblock_damage = mk::SuperblockDamage::kBody; },
       [](const mk::ManifestVolume& v) {
         return Expect{{DamageKind::SuperblockBody, {v.superblock_block}}};
       }},
      {"checkpoint pointers",
       [](mk::DiskDescription& d) {
         d.volumes[0].superblock_damage = mk::SuperblockDamage::kCheckpointPointers;
       },
       [](const mk::ManifestVolume& v) {
         return Expect{{DamageKind::CheckpointReferences, {v.superblock_block}}};
       }},
      {"first checkpoint header",
       [](mk::DiskDescription& d) {
         d.volumes[0].checkpoint_damage[0] = mk::CheckpointDamage::kHeader;
       },
       [](const mk::ManifestVolume& v) {
         return Expect{{DamageKind::CheckpointHeader, {v.checkpoint_blocks[0]}}};
       }},
      {"second checkpoint body",
       [](mk::DiskDescription& d) {
         d.volumes[0].checkpoint_damage[1] = mk::CheckpointDamage::kBody;
       },
       [](const mk::ManifestVolume& v) {
         return Expect{{DamageKind::CheckpointBody, {v.checkpoint_blocks[1]}}};
       }},
      {"both checkpoints",
       [](mk::DiskDescription& d) {
         d.volumes[0].checkpoint_damage = {mk::CheckpointDamage::kRandom,
                                           mk::CheckpointDamage::kReferenceCount};
       },
       [](const mk::ManifestVolume& v) {
         return Expect{{DamageKind::CheckpointHeader, {v.checkpoint_blocks[0]}},
                       {DamageKind::CheckpointBody, {v.checkpoint_blocks[1]}}};
       }},
      // Noise lies in free blocks, which the walk never reaches.
      {"noise blocks", [](mk::DiskDescription& d) { d.volumes[0].noise_blocks = 6; },
       [](const mk::ManifestVolume&) { return Expect{}; }},
  };
  for (const Case& c : kCases) {
    mk::DiskDescription disk = SmallDisk();
    c.damage(disk);
    mk::Manifest manifest;
    const Report report = QuickDamage(WriteDisk(disk, manifest));
    ASSERT_EQ(manifest.volumes.size(), 1u) << c.name;
    const Expect expected = c.expected(manifest.volumes[0]);
    EXPECT_EQ(report.blocks, expected) << c.name;
    Counts counts;
    for (const auto& [kind, blocks] : expected) counts[kind] = blocks.size();
    EXPECT_EQ(report.counts, counts) << c.name;
  }
}

TEST(DamageReport, ACutImageShowsTheBlocksThatCouldNotBeRead) {
  mk::DiskDescription disk = SmallDisk();
  mk::Manifest whole;
  WriteDisk(disk, whole);
  const auto& checkpoints = whole.volumes.at(0).checkpoint_blocks;
  ASSERT_GT(std::min(checkpoints[0], checkpoints[1]), whole.volumes.at(0).superblock_block);
  // The image ends where the checkpoints begin: the superblock is read,
  // neither checkpoint can be.
  constexpr std::uint64_t kBlockBytes = 16384;
  disk.truncate_to_bytes = std::min(checkpoints[0], checkpoints[1]) * kBlockBytes;
  mk::Manifest cut;
  const Report report = QuickDamage(WriteDisk(disk, cut));
  EXPECT_EQ(report.blocks, (std::map<DamageKind, std::vector<std::uint64_t>>{
                               {DamageKind::BlockUnreadable, {checkpoints[0], checkpoints[1]}}}));
}

TEST(DamageReport, TheCompleteSearchCountsPlausibleBlocksWithoutATableNode) {
  for (const bool noisy : {false, true}) {
    mk::DiskDescription disk = SmallDisk();
    if (noisy) disk.volumes[0].noise_blocks = 12;
    mk::Manifest manifest;
    const Report report = CompleteDamage(WriteDisk(disk, manifest));
    if (!noisy) {
      EXPECT_TRUE(report.counts.empty());
      continue;
    }
    // Noise blocks whose headers name a directory table are decoded and
    // refused for their table; every refusal lies in one of them.
    const auto& noise = manifest.volumes.at(0).noise_blocks;
    std::uint64_t refused = 0;
    for (const auto& [kind, blocks] : report.blocks) {
      EXPECT_TRUE(kind == DamageKind::TableHeader || kind == DamageKind::NodeHeader)
          << static_cast<int>(kind);
      refused += report.counts.at(kind);
      for (const std::uint64_t block : blocks)
        EXPECT_NE(std::find(noise.begin(), noise.end(), block), noise.end()) << block;
    }
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, noise.size());
  }
}

// Bytes inside a block of a kind the scan steps through can begin like the
// header of a directory table's block: a lookalike that places a partition
// by its own number alone. Its table header failing is no damage of what
// the search found; the same header where the volume puts that block is.
TEST(DamageReport, TheCompleteSearchDoesNotCountWhatOnlyLooksLikeABlock) {
  mk::Manifest manifest;
  const std::filesystem::path image = WriteDisk(SmallDisk(), manifest);
  constexpr std::uint64_t kLookalikeNumber = 40;
  // Three sectors into a block far from block 40, in the volume's free
  // space; every byte of the block after the header is zero, so its table
  // header has length 0.
  constexpr std::uint64_t kAt = 20ull * 1024 * 1024 + 3 * kSectorSize;
  std::vector<std::uint8_t> lookalike(16384, 0);
  const auto put = [&](std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) lookalike[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(0, kLookalikeNumber);
  put(8, 9);  // sequence
  put(0x18, mk::layout::kObjectIdRootDirectory);
  {
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file);
    file.seekp(static_cast<std::streamoff>(kAt));
    file.write(reinterpret_cast<const char*>(lookalike.data()),
               static_cast<std::streamsize>(lookalike.size()));
    ASSERT_TRUE(file);
  }
  EXPECT_TRUE(CompleteDamage(image).counts.empty());
}

// A report read through the interface keeps the first blocks and the first
// refusals of each kind, and goes on counting past them.
TEST(DamageCounts, KeepsTheFirstBlocksAndRefusalsAndCountsOn) {
  DamageCounts counts;
  for (std::uint64_t block = 100; block < 100 + kDamageBlocksKept + 5; ++block)
    counts.Refused(DamageKind::NodeHeader, block, {"node header", "node kind", "0", block, 60});
  const FieldRefusal record{"file record", "directory object id", "its table's", 0x702, 300};
  counts.Refused(DamageKind::FileRecord, 7, record);
  counts.Refused(DamageKind::FileRecord, 7, record);  // met again: kept once, counted twice
  FieldRefusal other = record;
  other.at = 500;
  counts.Refused(DamageKind::FileRecord, 7, other);  // another one in the same block
  counts.Refused(DamageKind::EntryHeader, 9, FieldRefusal{});
  IDamageReport& report = counts;

  EXPECT_EQ(report.GetRefusalCount(DamageKind::NodeHeader), kDamageBlocksKept + 5);
  std::vector<std::uint64_t> blocks(20);
  blocks.resize(report.GetRefusedBlocks(DamageKind::NodeHeader, blocks.data(), 20));
  ASSERT_EQ(blocks.size(), kDamageBlocksKept);
  EXPECT_EQ(blocks.front(), 100u);
  EXPECT_EQ(blocks.back(), 100u + kDamageBlocksKept - 1);
  std::vector<DamageRefusal> refusals(20);
  refusals.resize(report.GetRefusalDetails(DamageKind::NodeHeader, refusals.data(), 20));
  ASSERT_EQ(refusals.size(), kDamageRefusalsKept);
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    EXPECT_EQ(refusals[i].Kind, DamageKind::NodeHeader);
    EXPECT_EQ(refusals[i].Block, 100 + i);
    EXPECT_EQ(refusals[i].Found, 100 + i);
    EXPECT_EQ(refusals[i].ByteOffset, 60u);
    EXPECT_STREQ(refusals[i].Field, "node kind");
  }

  EXPECT_EQ(report.GetRefusalCount(DamageKind::FileRecord), 3u);
  EXPECT_EQ(report.GetRefusedBlocks(DamageKind::FileRecord, blocks.data(), 20), 1u);
  refusals.assign(20, {});
  refusals.resize(report.GetRefusalDetails(DamageKind::FileRecord, refusals.data(), 20));
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0].ByteOffset, 300u);
  EXPECT_EQ(refusals[1].ByteOffset, 500u);
  EXPECT_EQ(refusals[1].Found, 0x702u);
  EXPECT_STREQ(refusals[1].Expected, "its table's");

  // A refusal without words still gives strings a host can print.
  DamageRefusal bare;
  ASSERT_EQ(report.GetRefusalDetails(DamageKind::EntryHeader, &bare, 1), 1u);
  EXPECT_STREQ(bare.Structure, "");
  EXPECT_STREQ(bare.Field, "");
  EXPECT_STREQ(bare.Expected, "");

  EXPECT_EQ(report.GetRefusedBlocks(DamageKind::FileRecord, blocks.data(), 0), 0u);
  EXPECT_EQ(report.GetRefusalDetails(DamageKind::FileRecord, refusals.data(), 1), 1u);
  EXPECT_EQ(report.GetRefusalDetails(DamageKind::FileRecord, nullptr, 8), 0u);
  const auto unknown = static_cast<DamageKind>(kDamageKindCount);
  EXPECT_EQ(report.GetRefusalCount(unknown), 0u);
  EXPECT_EQ(report.GetRefusalDetails(unknown, refusals.data(), 8), 0u);
  counts.Clear();
  EXPECT_EQ(counts.Total(), 0u);
  EXPECT_EQ(report.GetRefusalDetails(DamageKind::NodeHeader, refusals.data(), 8), 0u);
}

}  // namespace
}  // namespace refsdig

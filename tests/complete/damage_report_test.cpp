// The damage report of both searches on the image writer's damaged disks:
// each kind of damage the writer makes is counted where it lies, each field
// broken in a written volume is reported with its value and place, and an
// intact disk shows none, noise in its free space or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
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
#include "tools/presets.h"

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
  std::vector<DamageRefusal> refusals;  // every kind's kept in full, in kind order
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
      std::vector<DamageRefusal> refusals(kDamageRefusalsKept);
      refusals.resize(report->GetRefusalDetails(kind, refusals.data(), kDamageRefusalsKept));
      out.refusals.insert(out.refusals.end(), refusals.begin(), refusals.end());
    }
  }
  return out;
}

// The quick search of the volume at `firstSector`.
Report QuickDamage(const std::filesystem::path& image, std::uint64_t firstSector = 0) {
  FileDevice device(image, kSectorSize, firstSector);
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

// What the writer makes of a volume is no damage, whatever lies in its free
// space: noise there may begin like a block header, but names no block of
// a volume where it lies. Both searches of every volume report nothing.
TEST(DamageReport, PristineDisksShowNoDamageToEitherSearch) {
  struct Case {
    const char* name;
    mk::DiskDescription (*disk)();
  };
  const Case kCases[] = {
      {"small disk", SmallDisk},
      {"small disk with noise",
       [] {
         mk::DiskDescription disk = SmallDisk();
         disk.volumes[0].noise_blocks = 24;
         disk.volumes[0].noise_kind = mk::NoiseKind::kPlausibleBlocks;
         return disk;
       }},
      {"demo preset", [] { return mk::DemoPreset(); }},
      {"bench preset", [] { return mk::BenchPreset(3000, 0); }},
  };
  for (const Case& c : kCases) {
    mk::Manifest manifest;
    const std::filesystem::path image = WriteDisk(c.disk(), manifest);
    ASSERT_FALSE(manifest.volumes.empty()) << c.name;
    for (const mk::ManifestVolume& volume : manifest.volumes)
      EXPECT_TRUE(QuickDamage(image, volume.first_sector).counts.empty())
          << c.name << ", volume at sector " << volume.first_sector;
    const Report complete = CompleteDamage(image);
    EXPECT_TRUE(complete.counts.empty()) << c.name;
    for (const DamageRefusal& r : complete.refusals)
      ADD_FAILURE() << c.name << ": " << r.Structure << " " << r.Field << " 0x" << std::hex
                    << r.Found << " in block " << std::dec << r.Block;
  }
}

// Reading a written volume back, to find the field a case breaks.
class WrittenVolume {
 public:
  WrittenVolume(std::filesystem::path image, const mk::ManifestVolume& volume)
      : image_(std::move(image)), volume_(volume) {}

  [[nodiscard]] const mk::ManifestVolume& Manifest() const { return volume_; }
  [[nodiscard]] std::vector<std::uint8_t> Block(std::uint64_t block) const {
    std::vector<std::uint8_t> bytes(kBlockBytes);
    std::ifstream file(image_, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(ByteOf(block)));
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(file) << "block " << block;
    return bytes;
  }
  void Write(std::uint64_t block, std::uint64_t at, const std::vector<std::uint8_t>& bytes) const {
    std::fstream file(image_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(ByteOf(block) + at));
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(file) << "block " << block;
  }
  [[nodiscard]] const mk::ManifestItem& Item(const std::string& path) const {
    const mk::ManifestItem* item = mk::FindItem(volume_, path);
    EXPECT_NE(item, nullptr) << path;
    return item ? *item : volume_.items.front();
  }
  // The root block of the table of the directory at `path`.
  [[nodiscard]] std::uint64_t TableOf(const std::string& path) const {
    const std::uint64_t object = Item(path).object_id;
    for (const mk::ManifestTable& table : volume_.tables)
      if (table.object_id == object) return table.root_block;
    ADD_FAILURE() << "no table for " << path;
    return 0;
  }

  static constexpr std::uint64_t kBlockBytes = 16384;

 private:
  [[nodiscard]] std::uint64_t ByteOf(std::uint64_t block) const {
    return volume_.first_sector * volume_.bytes_per_sector + block * kBlockBytes;
  }

  std::filesystem::path image_;
  const mk::ManifestVolume& volume_;
};

template <class T>
T At(const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
  T value{};
  if (at <= bytes.size() && sizeof value <= bytes.size() - at)
    std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

template <class T>
std::vector<std::uint8_t> Le(T value) {
  std::vector<std::uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// Where a block's table node begins: behind the block header and the
// table header, whose length gives the distance.
std::uint64_t NodeOf(const std::vector<std::uint8_t>& block) {
  return 48 + std::uint64_t{At<std::uint32_t>(block, 48)};
}

// The entries the key index of a block's node lists, in order.
std::vector<std::uint64_t> IndexedEntries(const std::vector<std::uint8_t>& block) {
  const std::uint64_t node = NodeOf(block);
  const std::uint64_t index = node + At<std::uint32_t>(block, node + 16);
  std::vector<std::uint64_t> entries;
  for (std::uint32_t i = 0; i < At<std::uint32_t>(block, node + 20); ++i)
    entries.push_back(node + At<std::uint32_t>(block, index + 4 * i));
  return entries;
}

std::uint64_t KeyOf(const std::vector<std::uint8_t>& block, std::uint64_t entry) {
  return entry + At<std::uint16_t>(block, entry + 4);
}
std::uint64_t ValueOf(const std::vector<std::uint8_t>& block, std::uint64_t entry) {
  return entry + At<std::uint16_t>(block, entry + 10);
}

// The listed entry of `block` whose key is the name key of `name`.
std::optional<std::uint64_t> EntryNamed(const std::vector<std::uint8_t>& block,
                                        const std::string& name) {
  for (const std::uint64_t entry : IndexedEntries(block)) {
    const std::uint64_t key = KeyOf(block, entry);
    if (At<std::uint16_t>(block, entry + 6) != 4 + 2 * name.size()) continue;
    bool same = At<std::uint16_t>(block, key) == 0x30;
    for (std::size_t i = 0; same && i < name.size(); ++i)
      same = At<std::uint16_t>(block, key + 4 + 2 * i) == static_cast<unsigned char>(name[i]);
    if (same) return entry;
  }
  return std::nullopt;
}

// The listed entry of `block` whose key is the value `key`.
std::optional<std::uint64_t> EntryKeyed(const std::vector<std::uint8_t>& block, std::uint64_t key) {
  for (const std::uint64_t entry : IndexedEntries(block))
    if (At<std::uint16_t>(block, entry + 6) == 8 &&
        At<std::uint64_t>(block, KeyOf(block, entry)) == key)
      return entry;
  return std::nullopt;
}

// The extent record of `run` in `block`: 48 bytes of length 48, fixed
// fields 16 and 16, the run's count at 24 and its first block at 32.
std::optional<std::uint64_t> ExtentRecordOf(const std::vector<std::uint8_t>& block,
                                            const mk::Run& run) {
  for (std::uint64_t at = 0; at + 48 <= block.size(); at += 8)
    if (At<std::uint32_t>(block, at) == 48 && At<std::uint16_t>(block, at + 4) == 16 &&
        At<std::uint16_t>(block, at + 6) == 16 &&
        At<std::uint64_t>(block, at + 24) == run.block_count &&
        At<std::uint64_t>(block, at + 32) == run.first_block)
      return at;
  return std::nullopt;
}

// One field broken: in which block, where, and the bytes written there.
struct Broken {
  std::uint64_t block = 0;
  std::uint64_t at = 0;
  std::vector<std::uint8_t> bytes;

  [[nodiscard]] std::uint64_t Value() const {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
  }
};

// Each case breaks one field of the written volume, and both searches say
// which: the kind, the structure and field, the value now there, and the
// block and byte where it lies. A search that never reads the structure
// reports nothing at all.
TEST(DamageReport, EachBrokenFieldIsReportedWithItsValueAndPlace) {
  enum Searches { kQuick = 1, kComplete = 2, kBoth = 3 };
  struct Case {
    const char* name;
    Broken (*breakIt)(const WrittenVolume&);
    Searches reportedBy;
    DamageKind kind;
    const char* structure;
    const char* field;
  };
  const Case kCases[] = {
      {"boot sector name",
       [](const WrittenVolume&) {
         return Broken{0, 3, {'N', 'T', 'F', 'S'}};
       },
       kQuick, DamageKind::BootSector, "boot sector", "file system name"},
      {"superblock reference length",
       [](const WrittenVolume& v) {
         return Broken{v.Manifest().superblock_block, 48 + 44, Le<std::uint32_t>(16)};
       },
       kQuick, DamageKind::SuperblockBody, "superblock", "reference length"},
      {"checkpoint reference count",
       [](const WrittenVolume& v) {
         return Broken{v.Manifest().checkpoint_blocks[0], 48 + 40, Le<std::uint32_t>(5)};
       },
       kQuick, DamageKind::CheckpointBody, "checkpoint", "reference count"},
      {"object of a table block",
       [](const WrittenVolume& v) {
         return Broken{v.TableOf("/Documents"), 24, Le<std::uint64_t>(4)};
       },
       kQuick, DamageKind::BlockHeader, "block header", "object id"},
      {"table header length",
       [](const WrittenVolume& v) {
         return Broken{v.TableOf("/Documents"), 48, Le<std::uint32_t>(40)};
       },
       kBoth, DamageKind::TableHeader, "table header", "length"},
      {"node kind",
       [](const WrittenVolume& v) {
         const std::uint64_t block = v.TableOf("/Documents");
         return Broken{block, NodeOf(v.Block(block)) + 12, Le<std::uint32_t>(7)};
       },
       kBoth, DamageKind::NodeHeader, "node header", "node kind"},
      {"entry value length",
       [](const WrittenVolume& v) {
         const std::uint64_t block = v.TableOf("/Documents");
         const auto entry = EntryNamed(v.Block(block), "report.txt");
         EXPECT_TRUE(entry);
         return Broken{block, entry.value_or(0) + 12, Le<std::uint32_t>(0xFFFFFFF0)};
       },
       kBoth, DamageKind::EntryHeader, "entry header", "value length"},
      {"directory of a file record",
       [](const WrittenVolume& v) {
         const std::uint64_t block = v.TableOf("/Documents");
         const std::vector<std::uint8_t> bytes = v.Block(block);
         const auto entry = EntryNamed(bytes, "report.txt");
         EXPECT_TRUE(entry);
         return Broken{block, ValueOf(bytes, entry.value_or(0)) + 80, Le<std::uint64_t>(0x7FF)};
       },
       kBoth, DamageKind::FileRecord, "file record", "directory object id"},
      {"object of a directory's metadata",
       [](const WrittenVolume& v) {
         const std::uint64_t block = v.TableOf("/Documents");
         const std::vector<std::uint8_t> bytes = v.Block(block);
         const auto entry = EntryKeyed(bytes, 0x10);
         EXPECT_TRUE(entry);
         // The directory header lies 40 bytes into the value, its object id
         // 40 bytes into that.
         return Broken{block, ValueOf(bytes, entry.value_or(0)) + 80, Le<std::uint64_t>(0x600)};
       },
       kBoth, DamageKind::DirectoryMetadata, "directory header", "object id"},
      {"extent past the volume end",
       [](const WrittenVolume& v) {
         const mk::ManifestItem& file = v.Item("/Documents/report.txt");
         const std::uint64_t block = v.TableOf("/Documents");
         const auto record = ExtentRecordOf(v.Block(block), file.runs.at(0));
         EXPECT_TRUE(record);
         return Broken{block, record.value_or(0) + 32,
                       Le<std::uint64_t>(v.Manifest().block_count + 5)};
       },
       kQuick, DamageKind::ExtentPastVolumeEnd, "extent record", "first block"},
  };
  for (const Case& c : kCases) {
    mk::Manifest manifest;
    const std::filesystem::path image = WriteDisk(SmallDisk(), manifest);
    ASSERT_EQ(manifest.volumes.size(), 1u);
    const WrittenVolume volume(image, manifest.volumes[0]);
    const Broken broken = c.breakIt(volume);
    ASSERT_FALSE(broken.bytes.empty()) << c.name;
    volume.Write(broken.block, broken.at, broken.bytes);

    for (const Searches search : {kQuick, kComplete}) {
      const char* which = search == kQuick ? "quick" : "complete";
      const Report report = search == kQuick ? QuickDamage(image) : CompleteDamage(image);
      if ((c.reportedBy & search) == 0) {
        EXPECT_TRUE(report.counts.empty()) << c.name << ", " << which;
        continue;
      }
      EXPECT_EQ(report.counts, (Counts{{c.kind, 1}})) << c.name << ", " << which;
      ASSERT_EQ(report.refusals.size(), 1u) << c.name << ", " << which;
      const DamageRefusal& refusal = report.refusals[0];
      EXPECT_EQ(refusal.Kind, c.kind) << c.name << ", " << which;
      EXPECT_STREQ(refusal.Structure, c.structure) << c.name << ", " << which;
      EXPECT_STREQ(refusal.Field, c.field) << c.name << ", " << which;
      EXPECT_STRNE(refusal.Expected, "") << c.name << ", " << which;
      EXPECT_EQ(refusal.Found, broken.Value()) << c.name << ", " << which;
      EXPECT_EQ(refusal.Block, broken.block) << c.name << ", " << which;
      EXPECT_EQ(refusal.ByteOffset, broken.at) << c.name << ", " << which;
    }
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

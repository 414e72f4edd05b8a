// Whole searches over disks of several volumes: every partition found where
// it begins, every item sighted, and the chosen copy of each file reading
// back as what was written.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "registry/shared_registries.h"
#include "tests/complete/refs_builder.h"
#include "tests/complete/search_fixture.h"

namespace refsdig {
namespace {

using test::Bytes;
using test::DirectoryEntry;
using test::Disk;
using test::FileEntry;
using test::TableBlock;

constexpr std::uint64_t kDocs = 0x701;
constexpr std::uint64_t kRootObject = test::kRootObject;
constexpr std::uint64_t kVolumeBlocks = 180;    // as the boot sectors give it
constexpr std::uint64_t kFurthestRunEnd = 106;  // the stale copy's run

struct Volume {
  std::uint64_t firstSector;
  bool bootSector;
  std::string tag;  // makes names and contents differ between volumes
  // Where top.bin's data lies differs too, so that one volume's block 45
  // read for another's gives wrong data.
  std::uint64_t topData;
};

struct Layout {
  std::uint32_t sectorSize;
  std::uint64_t sectors;
  std::vector<Volume> volumes;
};

// What each file should read back as, by volume start and name.
using Manifest = std::map<std::pair<std::uint64_t, std::string>, std::string>;

std::string Content(const std::string& name, std::size_t size) {
  std::string text;
  while (text.size() < size) text += name + ":" + std::to_string(text.size()) + ";";
  text.resize(size);
  return text;
}

class VolumeWriter {
 public:
  VolumeWriter(Disk& disk, const Volume& volume, Manifest& manifest)
      : disk_(disk),
        volume_(volume),
        manifest_(manifest),
        sectorsPerBlock_(16384 / disk.sectorSize) {}

  void Block(std::uint64_t number, const Bytes& block) { disk_.At(Sector(number), block); }

  // A file's data at `first` on, and what it should read back as.
  std::vector<test::Extent> Data(const std::string& name, std::size_t size, std::uint64_t first,
                                 bool inManifest = true) {
    const std::string text = Content(volume_.tag + name, size);
    Bytes bytes;
    bytes.PutText(0, text);
    disk_.At(Sector(first), bytes);
    if (inManifest) manifest_[{volume_.firstSector, name}] = text;
    return {{first, (size + 16383) / 16384}};
  }

 private:
  std::uint64_t Sector(std::uint64_t block) const {
    return volume_.firstSector + block * sectorsPerBlock_;
  }

  Disk& disk_;
  const Volume& volume_;
  Manifest& manifest_;
  std::uint64_t sectorsPerBlock_;
};

// Live and deleted files, a stale copy of a table, and a file whose runs
// lie in a child block; block numbers are the same in every volume.
void WriteVolume(Disk& disk, const Volume& volume, Manifest& manifest) {
  VolumeWriter w(disk, volume, manifest);
  if (volume.bootSector)
    disk.At(volume.firstSector,
            test::BootSector(disk.sectorSize, kVolumeBlocks * (16384 / disk.sectorSize)));
  const std::string a = volume.tag + "a.txt";
  const std::string old = volume.tag + "old.txt";
  const std::string top = volume.tag + "top.bin";
  const std::u16string a16(a.begin(), a.end()), old16(old.begin(), old.end()),
      top16(top.begin(), top.end());
  w.Block(40, TableBlock(40, kDocs)
                  .Live(DirectoryEntry({kDocs, kRootObject, u"Docs"}))
                  .Live(FileEntry({kDocs, 1, a16, 20000, 0x20, 9, w.Data(a, 20000, 100)}))
                  .Slack(FileEntry({kDocs, 2, old16, 5000, 0x20, 9, w.Data(old, 5000, 103)}))
                  .Build());
  w.Block(41, TableBlock(41, kRootObject)
                  .Live(FileEntry({kRootObject, 3, top16, 3 * 16384, 0x20, 9, {}, {45}}))
                  .Build());
  // The stale copy: an older, shorter a.txt elsewhere.
  w.Block(70,
          TableBlock(70, kDocs)
              .Live(DirectoryEntry({kDocs, kRootObject, u"Docs"}))
              .Live(FileEntry({kDocs, 1, a16, 100, 0x20, 1, w.Data(a + "-stale", 100, 105, false)}))
              .Build());
  const std::vector<test::Extent> topRuns = w.Data(top, 3 * 16384, volume.topData);
  w.Block(45, TableBlock(45, kRootObject)
                  .Live(test::ExtentRecord(topRuns[0].first, topRuns[0].count))
                  .Build());
}

std::vector<std::uint8_t> WriteDisk(const Layout& layout, Manifest& manifest) {
  Disk disk(layout.sectorSize, layout.sectors);
  std::mt19937_64 noise(3);
  for (std::size_t i = 0; i + 8 <= disk.bytes.size(); i += 8) {
    const std::uint64_t value = (i >> 12) % 3 ? 0 : noise();
    std::memcpy(disk.bytes.data() + i, &value, 8);
  }
  for (const Volume& v : layout.volumes) WriteVolume(disk, v, manifest);
  return disk.bytes;
}

// A committed file's bytes as its runs give them.
std::string ReadBack(const std::vector<std::uint8_t>& disk, std::uint32_t sectorSize,
                     const CSearchedPartitionInfo& partition, CFileNode* node) {
  std::string data;
  for (const auto& [start, length] : test::RunsOf(node)) {
    const std::uint64_t at =
        (partition.FirstSector + static_cast<std::uint64_t>(start) * partition.SectorsPerCluster) *
        sectorSize;
    for (std::uint64_t i = 0; i < length * 16384 && at + i < disk.size(); ++i)
      data.push_back(static_cast<char>(disk[at + i]));
  }
  data.resize(std::min<std::size_t>(data.size(), node->GetProperties()->GetSize()));
  return data;
}

class MultiVolumeTest : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override {
    ResetQuickResultCache();
    ResetIdRegistry();
  }
  void TearDown() override {
    ResetQuickResultCache();
    ResetIdRegistry();
  }
};

TEST_P(MultiVolumeTest, FindsEveryVolumeAndReadsBackEveryFile) {
  const std::uint32_t sectorSize = GetParam();
  const std::uint64_t perBlock = 16384 / sectorSize;
  // Three volumes at different offsets; the last one has no boot sector.
  const Layout layout{sectorSize,
                      600 * perBlock,
                      {{64, true, "one-", 110},
                       {200 * perBlock + 8, true, "two-", 120},
                       {400 * perBlock, false, "three-", 130}}};
  Manifest manifest;
  const std::vector<std::uint8_t> bytes = WriteDisk(layout, manifest);
  test::MemoryDevice device(test::PadTo(bytes, sectorSize * 1000), sectorSize);
  const std::vector<std::uint8_t>& disk = device.Bytes();

  test::TakingReceiver receiver;
  test::Controller controller = test::MakeController(device, 1000, &receiver);
  controller->Start();
  ASSERT_TRUE(
      test::FeedAll(*controller, static_cast<std::uint64_t>(device.GetSectorCount()), 1000));
  PartitionList list;
  controller->GetFoundPartitions(list);
  const test::HostRecords records = test::Own(list);

  std::map<std::uint64_t, const CReFSSearchedPartitionInfo*> byStart;
  for (CSearchedPartitionInfo* r : list)
    byStart[r->FirstSector] = static_cast<CReFSSearchedPartitionInfo*>(r);
  ASSERT_EQ(byStart.size(), 3u);
  for (const Volume& v : layout.volumes) {
    ASSERT_EQ(byStart.count(v.firstSector), 1u) << v.tag;
    const CReFSSearchedPartitionInfo& r = *byStart[v.firstSector];
    EXPECT_EQ(r.SectorsPerCluster, perBlock) << v.tag;
    EXPECT_EQ(r.SourceFlags, v.bootSector ? 3u : 2u) << v.tag;
    EXPECT_EQ(r.FoundDirectories, 2) << v.tag;  // Docs and its stale copy
    EXPECT_EQ(r.FoundFiles, 4) << v.tag;
    // A volume without a boot sector is as large as its first block's
    // number says, or as its runs do: a run ending at block e counts
    // e / sectors-per-block + 1 blocks.
    const std::uint64_t blocks =
        v.bootSector ? kVolumeBlocks : std::max<std::uint64_t>(40, kFurthestRunEnd / perBlock + 1);
    EXPECT_EQ(r.BlockCount, blocks) << v.tag;
    EXPECT_EQ(r.SizeInSectors, blocks * perBlock) << v.tag;
  }
  // Every item sighted: each volume's Docs and its three files.
  EXPECT_EQ(receiver.added.size(), 3u * 4);

  controller->AssembleTrees(list);
  std::map<std::pair<std::uint64_t, std::string>, std::string> read;
  for (const auto& c : receiver.commits) {
    IFileProperties* p = c.node->GetProperties();
    if (p->GetAttributes() & kAttributeDirectory) continue;
    read[{c.partition->FirstSector, p->GetName()}] =
        ReadBack(disk, sectorSize, *c.partition, c.node);
  }
  EXPECT_EQ(read, manifest);
  controller->Reset();
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, MultiVolumeTest, ::testing::Values(512u, 4096u));

}  // namespace
}  // namespace refsdig

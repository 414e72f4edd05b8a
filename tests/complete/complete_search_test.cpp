// The complete search end to end, on disks from the image writer, checked
// against the writer's manifest.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "refsdig/refsdig.h"
#include "registry/shared_registries.h"
#include "tests/support/file_device.h"
#include "tests/support/memory_device.h"
#include "tests/support/recording_receiver.h"
#include "tests/support/writer_images.h"
#include "tools/image_writer.h"
#include "tools/sha256.h"

namespace refsdig {
namespace {

namespace mk = refsdig::mkimage;
using test::FileDevice;
using test::ReceivedNode;
using test::RecordingReceiver;

// Uses the same "complete" group as Write below, so a test finds the image it has just written by
// giving the same name to both.
std::filesystem::path ImagePath(const std::string& name) {
  return test::WriterImagePath("complete", name);
}

mk::Manifest Write(const mk::DiskDescription& disk, const std::string& name) {
  return test::WriteWriterImage(disk, "complete", name);
}

using test::WriterFile;

// One volume's worth of what the scan meets: live files of every extent
// form, files deleted in slack, a stale copy of a table with a file only it
// still holds, and a deleted directory.
void FillVolume(mk::VolumeDescription& v, const std::string& tag) {
  // The reference is last used before the next directory is added to the root, since growing that
  // list could move its elements. New items for Docs belong above the one that adds Gone.
  mk::DirectoryDescription& docs = v.root.directories.emplace_back();
  docs.name = "Docs" + tag;
  docs.files.push_back(WriterFile("report" + tag + ".txt", 100'000, 3));
  docs.files.push_back(
      WriterFile("split" + tag + ".bin", 700'000, 6, mk::ExtentForm::kChildBlocks));
  docs.files.push_back(
      WriterFile("deep" + tag + ".bin", 900'000, 8, mk::ExtentForm::kTwoLevelChildBlocks));
  docs.files.push_back(
      WriterFile("packed" + tag + ".bin", 50'000, 2, mk::ExtentForm::kBackToBackLeaf));
  docs.files.push_back(WriterFile("old" + tag + ".txt", 5'000, 1, mk::ExtentForm::kAuto,
                                  mk::ItemState::kDeletedInSlack));
  // The draft goes into the stale copy alone and not into docs.files, so a search can learn of it
  // only from the old copy of the table.
  mk::StaleCopyDescription& stale = docs.stale_copies.emplace_back();
  stale.files.push_back(WriterFile("draft" + tag + ".txt", 7'000));
  mk::DirectoryDescription& inner = docs.directories.emplace_back();
  inner.name = "Inner" + tag;
  inner.files.push_back(WriterFile("leaf" + tag + ".dat", 20'000));
  mk::DirectoryDescription& gone = v.root.directories.emplace_back();
  gone.name = "Gone" + tag;
  // The state is set on the directory alone; the file put in it keeps the default state and is
  // lost only through its parent.
  gone.state = mk::ItemState::kDeletedInSlack;
  gone.files.push_back(WriterFile("left" + tag + ".txt", 3'000));
  // The sizes run 1000, 1333, 1666, 1999 and 2332 bytes, so no two of these files can be mistaken
  // for each other by size. With tag "0" the names are top00 to top04.
  for (int i = 0; i < 5; ++i)
    v.root.files.push_back(WriterFile("top" + tag + std::to_string(i), 1000u + 333u * i));
}

// Three volumes at different offsets with noise between them.
mk::DiskDescription ThreeVolumeDisk(std::uint32_t sectorSize) {
  // The layout is fixed in bytes and divided by the sector size at each use, so both sector sizes
  // give the same picture of the disk. An offset added here must stay a multiple of 4096.
  constexpr std::uint64_t kMiB = 1024 * 1024;
  mk::DiskDescription disk;
  disk.sector_size = sectorSize;
  disk.seed = 11;
  // With 12 MiB each, the volumes cover 1 to 13, 14.0625 to 26.0625 and 29 to 41 MiB. The extra 64
  // KiB starts the second one inside a 1 MiB range instead of on its edge: sector 28800 at 512
  // bytes, where the range begins at 28672.
  const std::uint64_t starts[] = {1 * kMiB, 14 * kMiB + 64 * 1024, 29 * kMiB};
  for (int i = 0; i < 3; ++i) {
    mk::VolumeDescription& v = disk.volumes.emplace_back();
    v.first_sector = starts[i] / sectorSize;
    v.sector_count = 12 * kMiB / sectorSize;
    v.label = "Vol" + std::to_string(i);
    FillVolume(v, std::to_string(i));
  }
  // The noise fills 13 to 14 MiB and 27 to 28 MiB, the gaps between volumes. If a volume is moved
  // or enlarged these must move too, or noise and volume would share sectors.
  disk.noise.push_back({13 * kMiB / sectorSize, kMiB / sectorSize, mk::NoiseKind::kRandomBytes});
  disk.noise.push_back(
      {27 * kMiB / sectorSize, kMiB / sectorSize, mk::NoiseKind::kPlausibleBlocks});
  // 42 MiB is a whole number of 1 MiB ranges, so feeding in such ranges ends exactly at the disk's
  // end.
  disk.sector_count = 42 * kMiB / sectorSize;
  return disk;
}

// What one search leaves behind, kept after its controller is gone. The entries of partitions
// point into records, in the order the controller listed them, and are valid as long as the Search
// lives.
struct Search {
  RecordingReceiver receiver;
  std::vector<std::unique_ptr<CSearchedPartitionInfo>> records;  // the host's
  std::vector<CReFSSearchedPartitionInfo*> partitions;           // ranked
  bool fedAll = true;
};

// Runs a whole search: settings first, then Start, the ranges in ascending order, the partitions
// found, and last the trees assembled from that list. It returns nothing because ASSERT macros
// need a void function, so results go into s, and a failed ASSERT ends this function but not the
// calling test.
void RunSearch(Search& s, ISectorDevice& device, std::int32_t sectorsPerFeed,
               IRecognitionObserver* observer = nullptr) {
  ICompleteFileSystemSearchController* controller = KyCreateReFSSearcher(nullptr);
  ASSERT_NE(controller, nullptr);
  controller->SetNodeReceiver(&s.receiver);
  controller->SetDevice(&device);
  controller->SetRecognitionObserver(observer);
  controller->SetSectorsPerFeed(sectorsPerFeed);
  controller->Start();
  const auto sectors = static_cast<std::uint64_t>(device.GetSectorCount());
  // Each call asks for a full range even when fewer sectors are left, so the device should hold a
  // multiple of sectorsPerFeed, as 40000 sectors do at 2000 a range. Feed stands before the && so
  // that it still runs after an earlier range has failed.
  for (std::uint64_t first = 0; first < sectors;
       first += static_cast<std::uint64_t>(sectorsPerFeed))
    s.fedAll = controller->Feed(first, static_cast<std::uint64_t>(sectorsPerFeed)) == 1 && s.fedAll;
  PartitionList list;
  controller->GetFoundPartitions(list);
  for (CSearchedPartitionInfo* r : list) {
    // From here the Search owns the record. The list keeps its plain pointers, which AssembleTrees
    // still needs, so the records must not be freed before that call.
    s.records.emplace_back(r);
    // The cast is unchecked and rests on the controller coming from KyCreateReFSSearcher, whose
    // records are of this type.
    s.partitions.push_back(static_cast<CReFSSearchedPartitionInfo*>(r));
  }
  controller->AssembleTrees(list);
  controller->Reset();
  delete controller;
}

// Paths of one partition's committed nodes, built from identifiers as a
// host does.
std::map<std::string, const ReceivedNode*> CommittedPaths(const Search& s,
                                                          const CSearchedPartitionInfo* partition) {
  // The map points into the receiver's log, so the paths returned are valid only while s lives and
  // its log does not change. If an identifier is committed twice, the later node takes its place.
  std::map<std::int64_t, const ReceivedNode*> byId;
  const std::vector<ReceivedNode> committed = s.receiver.Of(ReceivedNode::kCommitted);
  std::vector<const ReceivedNode*> mine;
  // Counts committed nodes of all partitions, because committedPartitions has one entry for each
  // of them in log order. It must advance on a node of another partition too, or every later node
  // would be matched with the wrong one.
  std::size_t k = 0;
  for (const ReceivedNode& n : s.receiver.log) {
    if (n.how != ReceivedNode::kCommitted) continue;
    if (s.receiver.committedPartitions[k++] == partition) {
      byId[n.id] = &n;
      mine.push_back(&n);
    }
  }
  std::map<std::string, const ReceivedNode*> paths;
  for (const ReceivedNode* n : mine) {
    std::string path;
    std::int64_t at = n->id;
    // Climbs from the node to identifier 1, the root, putting each name in front: "/leaf0.dat",
    // "/Inner0/leaf0.dat", "/Docs0/Inner0/leaf0.dat". The root itself gets the empty path. The
    // limit of 64 steps ends the climb if parents form a loop.
    for (int depth = 0; depth < 64 && at != 1; ++depth) {
      const auto it = byId.find(at);
      if (it == byId.end()) {
        // A parent that was not committed for this partition leaves a marked path, which matches
        // no manifest path and so shows up as a missing item.
        path = "/<orphan>" + path;
        break;
      }
      path = "/" + it->second->name + path;
      at = it->second->parent;
    }
    paths[path] = n;
  }
  return paths;
}

// Hashes the file's bytes by following its runs on the device. On failure it returns a word
// instead of a digest; no hex digest equals "unreadable" or "short", so the caller's comparison
// fails and prints the reason.
std::string ContentHash(FileDevice& device, const CSearchedPartitionInfo& partition,
                        const ReceivedNode& node) {
  mk::Sha256 hash;
  std::uint64_t left = node.size;
  const std::uint64_t perBlock = partition.SectorsPerCluster;
  std::vector<std::uint8_t> block(perBlock * device.GetSectorSize());
  for (const DataRun& run : node.runs) {
    for (std::uint64_t b = 0; b < run.Length && left > 0; ++b) {
      // Runs count blocks from the start of the partition, while the device counts sectors from
      // its own start.
      const std::uint64_t sector =
          partition.FirstSector + (static_cast<std::uint64_t>(run.Start) + b) * perBlock;
      if (!device.ReadSectors(block.data(), sector, perBlock)) return "unreadable";
      // Whole blocks are read, but the last one counts only up to the file's size. With blocks of
      // 16384 bytes, a file of 100000 takes six full blocks and 1696 bytes of the seventh; the
      // rest of that block is not part of the content.
      const std::uint64_t take = std::min<std::uint64_t>(left, block.size());
      hash.Update(std::span<const std::uint8_t>(block.data(), take));
      left -= take;
    }
  }
  // Bytes still left mean the runs cover less than the size claims.
  return left == 0 ? hash.FinishHex() : "short";
}

// Joins runs that touch, so that a file's place is compared and not the way its runs were cut:
// {10, 2} and {12, 3} become {10, 5}, while a following {20, 1} stays apart. Only neighbours in
// the list are joined, so file order is kept.
std::vector<DataRun> Merged(const std::vector<mk::Run>& runs) {
  std::vector<DataRun> merged;
  for (const mk::Run& r : runs) {
    if (!merged.empty() &&
        static_cast<std::uint64_t>(merged.back().Start) + merged.back().Length == r.first_block)
      merged.back().Length += r.block_count;
    else
      merged.push_back({static_cast<std::int64_t>(r.first_block), r.block_count});
  }
  return merged;
}

// Pairs compare with == and are printed by gtest, so a mismatch shows both lists of runs.
std::vector<std::pair<std::int64_t, std::uint64_t>> Pairs(const std::vector<DataRun>& runs) {
  std::vector<std::pair<std::int64_t, std::uint64_t>> pairs;
  for (const DataRun& r : runs) pairs.emplace_back(r.Start, r.Length);
  return pairs;
}

// The quick result cache and the identifier registry are shared by all searches in the process.
// They are cleared before and after each test, so that its outcome does not depend on which tests
// ran earlier.
class CompleteSearchOnThreeVolumes : public testing::TestWithParam<std::uint32_t> {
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

TEST_P(CompleteSearchOnThreeVolumes, FindsEveryVolumeAndCommitsEveryFileWhole) {
  const std::uint32_t sectorSize = GetParam();
  // Each sector size gets an image of its own name, so one parameter's run does not overwrite the
  // other's.
  const std::string name = "three" + std::to_string(sectorSize);
  const mk::Manifest manifest = Write(ThreeVolumeDisk(sectorSize), name);
  ASSERT_EQ(manifest.volumes.size(), 3u);
  FileDevice device(ImagePath(name), sectorSize);
  ASSERT_TRUE(device.IsOpen());
  Search s;
  RunSearch(s, device, static_cast<std::int32_t>(1024 * 1024 / sectorSize));  // 1 MiB ranges
  ASSERT_TRUE(s.fedAll);
  EXPECT_EQ(device.OutOfRangeReads(), 0u);

  // Each volume once, where it begins, as large as its boot sector says,
  // confirmed by its blocks, ranked above whatever the noise made.
  ASSERT_GE(s.partitions.size(), 3u);
  std::map<std::uint64_t, CReFSSearchedPartitionInfo*> byStart;
  // Only the three best ranked are taken, as noise may have produced more. If one of these were
  // false or two began at the same sector, a real volume would be missing from the map and the
  // count below would fail.
  for (std::size_t i = 0; i < 3; ++i) byStart[s.partitions[i]->FirstSector] = s.partitions[i];
  for (const mk::ManifestVolume& v : manifest.volumes) {
    ASSERT_EQ(byStart.count(v.first_sector), 1u) << v.first_sector;
    const CReFSSearchedPartitionInfo& r = *byStart[v.first_sector];
    EXPECT_EQ(r.SectorsPerCluster, v.sectors_per_block);
    EXPECT_EQ(r.BlockCount, v.block_count);
    EXPECT_EQ(r.SizeInSectors, v.block_count * v.sectors_per_block);
    EXPECT_EQ(r.SourceFlags, 3u);
  }

  // Every directory and file sighted; without a quick search all count as
  // deleted.
  std::set<std::string> sighted;
  for (const ReceivedNode& n : s.receiver.Of(ReceivedNode::kAdded)) {
    // The set is keyed by bare name, so several copies of one item count once. This works because
    // FillVolume puts the volume's tag in every name; a name shared by two volumes would hide a
    // miss in one of them.
    sighted.insert(n.name);
    EXPECT_TRUE(n.deleted) << n.name;
  }
  for (const mk::ManifestVolume& v : manifest.volumes)
    for (const mk::ManifestItem& item : v.items)
      if (item.path != "/") {
        EXPECT_EQ(sighted.count(item.name), 1u) << item.path;
      }

  // The copy committed for each file holds the file's runs, child blocks
  // found elsewhere on the disk included, and reads back as written.
  for (const mk::ManifestVolume& v : manifest.volumes) {
    // The lookup cannot add an empty entry here: the first loop over the manifest has already
    // asserted that every volume's start is in the map.
    const auto paths = CommittedPaths(s, byStart[v.first_sector]);
    for (const mk::ManifestItem& item : v.items) {
      if (item.path == "/") continue;
      const auto found = paths.find(item.path);
      ASSERT_NE(found, paths.end()) << item.path << " not committed";
      const ReceivedNode& n = *found->second;
      EXPECT_EQ(n.modified, item.times.modification) << item.path;
      if (item.type == mk::ItemType::kDirectory) continue;
      EXPECT_EQ(n.size, item.size) << item.path;
      EXPECT_EQ(Pairs(n.runs), Pairs(Merged(item.runs))) << item.path;
      // An item whose data the manifest marks as reused is not read back. Its size and runs have
      // already been checked above.
      if (!item.data_reused) {
        EXPECT_EQ(ContentHash(device, *byStart[v.first_sector], n), item.sha256) << item.path;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, CompleteSearchOnThreeVolumes, testing::Values(512u, 4096u));

// An image seen as a device of a whole number of ranges: zero sectors past
// the image's end, as a host pads the last range.
class PaddedDevice final : public ISectorDevice {
 public:
  // Rounds the image's length up to a multiple of unit, which must not be zero: 18500 sectors
  // become 20480 for ranges of 2048 and 18501 for ranges of 7. The image is held by reference and
  // must outlive this device.
  PaddedDevice(FileDevice& image, std::uint64_t unit) : image_(image) {
    const auto sectors = static_cast<std::uint64_t>(image.GetSectorCount());
    sectors_ = (sectors + unit - 1) / unit * unit;
  }
  std::int32_t ReadSectors(void* to, std::uint64_t first, std::uint64_t count) override {
    const auto real = static_cast<std::uint64_t>(image_.GetSectorCount());
    // The part of the request that the image can answer. At sector 18432 of an image of 18500, a
    // request for 2048 gets 68 real sectors and 1980 of zeros. The test for first >= real comes
    // first because the unsigned subtraction would wrap.
    const std::uint64_t inside = first >= real ? 0 : std::min(count, real - first);
    if (inside && !image_.ReadSectors(to, first, inside)) return 0;
    std::memset(static_cast<std::uint8_t*>(to) + inside * GetSectorSize(), 0,
                (count - inside) * GetSectorSize());
    return 1;
  }
  std::int64_t GetSectorCount() override { return static_cast<std::int64_t>(sectors_); }
  std::uint32_t GetSectorSize() override { return image_.GetSectorSize(); }

 private:
  FileDevice& image_;
  std::uint64_t sectors_;
};

// What a host sees of a search, as text to compare.
std::vector<std::string> Outcome(const Search& s) {
  // Partitions come in ranked order and nodes in the order received, so a change of order alone
  // makes two outcomes differ. Identifiers are part of the text too, so searches can be compared
  // only if each began with a freshly reset registry.
  std::vector<std::string> lines;
  for (const CReFSSearchedPartitionInfo* r : s.partitions)
    lines.push_back("partition " + std::to_string(r->FirstSector) + " " +
                    std::to_string(r->SizeInSectors) + " " + std::to_string(r->SourceFlags) + " " +
                    std::to_string(r->FoundFiles) + " " + std::to_string(r->FoundDirectories) +
                    " " + std::to_string(r->Score));
  for (const ReceivedNode& n : s.receiver.log) {
    std::string line = std::to_string(n.how) + " " + std::to_string(n.id) + "<" +
                       std::to_string(n.parent) + " " + n.name + " " + std::to_string(n.size) +
                       (n.deleted ? " d" : " l");
    for (const DataRun& r : n.runs)
      line += " " + std::to_string(r.Start) + "+" + std::to_string(r.Length);
    lines.push_back(line);
  }
  return lines;
}

mk::DiskDescription TwoSmallVolumes() {
  mk::DiskDescription disk;
  disk.seed = 5;
  for (int i = 0; i < 2; ++i) {
    mk::VolumeDescription& v = disk.volumes.emplace_back();
    // The volumes cover sectors 100 to 8099 and 9100 to 17099. Sector 100 is no multiple of 7, 33,
    // 1000 or 2048, so with each of those ranges the first volume begins in the middle of one.
    v.first_sector = 100 + static_cast<std::uint64_t>(i) * 9000;
    v.sector_count = 8000;
    FillVolume(v, "s" + std::to_string(i));
  }
  disk.sector_count = 18500;
  return disk;
}

class CompleteSearchFeeding : public testing::Test {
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

TEST_F(CompleteSearchFeeding, GivesTheSameResultsWhateverTheRanges) {
  Write(TwoSmallVolumes(), "feeding");
  FileDevice image(ImagePath("feeding"), 512);
  ASSERT_TRUE(image.IsOpen());
  std::vector<std::string> expected;
  for (const std::int32_t sectorsPerFeed : {2048, 7, 33, 1000, 1}) {
    // SetUp runs once for the whole test, so each pass clears the shared state itself; otherwise
    // one search could influence the next.
    ResetQuickResultCache();
    ResetIdRegistry();
    PaddedDevice device(image, static_cast<std::uint64_t>(sectorsPerFeed));
    Search s;
    RunSearch(s, device, sectorsPerFeed);
    EXPECT_TRUE(s.fedAll) << sectorsPerFeed;
    const std::vector<std::string> outcome = Outcome(s);
    // The first size sets the result the others are held to. If it found nothing, expected would
    // stay empty, but the assertion on two partitions ends the test before that can pass as
    // agreement.
    if (expected.empty()) {
      expected = outcome;
      ASSERT_GE(s.partitions.size(), 2u);
      continue;
    }
    EXPECT_EQ(outcome, expected) << sectorsPerFeed;
  }
}

// The bytes a search tells its host it recognised, at every size of range:
// the search fed again from those alone, zeros elsewhere, comes to the same
// result; they are the device's own bytes, and with ranges of a host's
// size far fewer than all of them.
TEST_F(CompleteSearchFeeding, WhatItRecognisesIsAllItsResultRestsOn) {
  Write(TwoSmallVolumes(), "recognised");
  FileDevice image(ImagePath("recognised"), 512);
  ASSERT_TRUE(image.IsOpen());
  // Keeps a copy of each recognised stretch at its own place on the device, zeros elsewhere, and
  // marks which bytes were told. The marks are needed because a told byte may itself be zero. A
  // stretch told twice is simply written again.
  class Keeper final : public IRecognitionObserver {
   public:
    explicit Keeper(std::uint64_t bytes) : kept(bytes), told(bytes) {}
    void Recognised(std::uint64_t firstSector, const std::uint8_t* bytes,
                    std::uint64_t length) override {
      // The factor must equal the sector size the image is opened with in this test.
      const std::uint64_t at = firstSector * 512;
      // Compares with the room left instead of adding at and length, so a huge length cannot wrap
      // round and slip through.
      if (at > kept.size() || length > kept.size() - at) {
        outside = true;
        return;
      }
      std::memcpy(kept.data() + at, bytes, length);
      std::fill(told.begin() + static_cast<std::ptrdiff_t>(at),
                told.begin() + static_cast<std::ptrdiff_t>(at + length), true);
    }
    std::vector<std::uint8_t> kept;
    std::vector<bool> told;
    bool outside = false;
  };
  for (const std::int32_t sectorsPerFeed : {2048, 33, 7, 1}) {
    const auto feed = static_cast<std::uint64_t>(sectorsPerFeed);
    PaddedDevice device(image, feed);
    const auto sectors = static_cast<std::uint64_t>(device.GetSectorCount());
    // The padded device is read in full beforehand, as the reference for the bytes told.
    std::vector<std::uint8_t> whole(sectors * 512);
    ASSERT_EQ(device.ReadSectors(whole.data(), 0, sectors), 1);
    ResetQuickResultCache();
    ResetIdRegistry();
    Keeper keeper(whole.size());
    Search searched;
    RunSearch(searched, device, sectorsPerFeed, &keeper);
    EXPECT_FALSE(keeper.outside) << sectorsPerFeed;
    std::uint64_t toldBytes = 0;
    bool same = true;
    for (std::size_t i = 0; i < whole.size(); ++i)
      if (keeper.told[i]) {
        ++toldBytes;
        same = same && keeper.kept[i] == whole[i];
      }
    EXPECT_TRUE(same) << sectorsPerFeed;
    EXPECT_GT(toldBytes, 0u) << sectorsPerFeed;
    // Ranges smaller than the tail a range carries over are told whole.
    if (feed >= 1024) {
      // Of the sizes tried only 2048 gets here. The padded disk then has 20480 sectors, or
      // 10485760 bytes, and less than 2621440 of them may be told.
      EXPECT_LT(toldBytes, whole.size() / 4) << sectorsPerFeed;
    }

    ResetQuickResultCache();
    ResetIdRegistry();
    // The kept bytes already have the padded length, a multiple of the range, so this device needs
    // no padding of its own.
    test::MemoryDevice fromKept(keeper.kept, 512);
    Search replayed;
    RunSearch(replayed, fromKept, sectorsPerFeed);
    EXPECT_EQ(Outcome(replayed), Outcome(searched)) << sectorsPerFeed;
    EXPECT_GE(searched.partitions.size(), 2u) << sectorsPerFeed;
  }
}

// Asserts only that the search runs to its end with every range accepted. Partitions made from the
// garbage are allowed, so their number is not checked.
TEST_F(CompleteSearchFeeding, SurvivesADiskOfPlausibleGarbage) {
  // Headers a reader accepts over random bodies, from end to end.
  mk::DiskDescription disk;
  disk.seed = 9;
  disk.noise.push_back({0, 40000, mk::NoiseKind::kPlausibleBlocks});
  disk.sector_count = 40000;
  Write(disk, "garbage");
  FileDevice device(ImagePath("garbage"), 512);
  ASSERT_TRUE(device.IsOpen());
  Search s;
  RunSearch(s, device, 2000);
  EXPECT_TRUE(s.fedAll);
}

// Zeroes `count` bytes of the image at `at`, as an unreadable sector reads.
void ZeroBytes(const std::filesystem::path& image, std::uint64_t at, std::size_t count) {
  // "r+b" opens the existing image for writing in place; a "w" mode would empty it first.
  std::FILE* f = std::fopen(image.string().c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  const std::vector<std::uint8_t> zeros(count, 0);
  ASSERT_EQ(std::fseek(f, static_cast<long>(at), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(zeros.data(), 1, count, f), count);
  std::fclose(f);
}

// The copy of a boot sector in its volume's last sector is that volume's:
// it makes no partition of its own, and a volume whose first sector is lost
// takes from it the size and geometry its blocks cannot give.
TEST(CompleteSearch, ABootSectorsCopyInTheLastSectorIsItsVolumes) {
  struct Case {
    const char* name;
    bool firstSectorLost;
    bool copyWritten;
    std::uint64_t sizeSectors;  // of the partition found
    std::uint32_t flags;
  };
  // The volume covers sectors 2048 to 18431, so the copy lies in sector 18431. Both ends fall on
  // ranges of 2048 sectors, nine in all.
  constexpr std::uint64_t kFirst = 2048;
  constexpr std::uint64_t kSectors = 16384;
  const Case kCases[] = {
      {"both whole", false, true, kSectors, 3},
      {"the first sector lost", true, true, kSectors, 3},
  };
  for (const Case& c : kCases) {
    mk::DiskDescription disk;
    disk.seed = 23;
    mk::VolumeDescription& v = disk.volumes.emplace_back();
    v.first_sector = kFirst;
    v.sector_count = kSectors;
    v.backup_boot_sector = c.copyWritten;
    FillVolume(v, "b");
    Write(disk, "backup");
    // Must come after Write, which makes the image anew for each case, and before the device is
    // opened. Only sector 2048 is cleared, at byte 1048576, so the copy at the far end stays.
    if (c.firstSectorLost) ZeroBytes(ImagePath("backup"), kFirst * 512, 512);
    FileDevice device(ImagePath("backup"), 512);
    ASSERT_TRUE(device.IsOpen());
    Search s;
    RunSearch(s, device, 2048);
    // The disk has one volume and no noise, so a second partition could only come from the copy
    // being taken for a volume's beginning.
    ASSERT_EQ(s.partitions.size(), 1u) << c.name;
    const CReFSSearchedPartitionInfo& found = *s.partitions.front();
    EXPECT_EQ(found.FirstSector, kFirst) << c.name;
    EXPECT_EQ(found.SizeInSectors, c.sizeSectors) << c.name;
    EXPECT_EQ(found.SourceFlags, c.flags) << c.name;
  }
}

class CompleteSearchOnAReFSDevice : public testing::Test {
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

TEST_F(CompleteSearchOnAReFSDevice, WalksInPlaceOnceAndTellsLiveFromDeleted) {
  mk::DiskDescription disk;
  disk.seed = 21;
  mk::VolumeDescription& v = disk.volumes.emplace_back();
  // The volume begins at the device's first sector, because here the device stands for the volume
  // itself and is declared below to hold ReFS.
  v.first_sector = 0;
  v.sector_count = 16000;
  FillVolume(v, "q");
  const mk::Manifest manifest = Write(disk, "refs");
  FileDevice device(ImagePath("refs"), 512, 0, 0, kFileSystemTypeReFS);
  ASSERT_TRUE(device.IsOpen());
  Search s;
  RunSearch(s, device, 2000);
  ASSERT_TRUE(s.fedAll);
  EXPECT_TRUE(s.receiver.Of(ReceivedNode::kRoot).size() == 1);
  ASSERT_FALSE(s.partitions.empty());
  const CReFSSearchedPartitionInfo& adopted = *s.partitions.front();
  EXPECT_EQ(adopted.Adopted, 1);
  EXPECT_EQ(adopted.Score, 100u);
  EXPECT_EQ(adopted.FirstSector, 0u);
  EXPECT_EQ(adopted.SourceFlags, 2u);

  // The chosen copy is live where the volume has a live one, deleted
  // otherwise; the walk handed nothing over of its own.
  const auto paths = CommittedPaths(s, &adopted);
  for (const mk::ManifestItem& item : manifest.volumes[0].items) {
    if (item.path == "/") continue;
    const auto found = paths.find(item.path);
    ASSERT_NE(found, paths.end()) << item.path;
    // Unlike on the disk of three volumes, where all nodes count as deleted, the flag must here
    // follow the manifest item by item.
    EXPECT_EQ(found->second->deleted, item.existence != mk::Existence::kLive) << item.path;
  }

  // The walk's results stay for the next search on the device: none runs
  // again.
  const std::uint64_t reads = device.ReadCount();
  ICompleteFileSystemSearchController* again = KyCreateReFSSearcher(nullptr);
  again->SetDevice(&device);
  again->SetSectorsPerFeed(2000);
  // Start alone is enough to show a repeated walk, as no range is fed. The cache must not be reset
  // between the two searches, since the kept results are what is being tested.
  again->Start();
  EXPECT_EQ(device.ReadCount(), reads);
  delete again;
}

}  // namespace
}  // namespace refsdig

// The quick search end to end, on volumes from the image writer, checked
// against the writer's manifest.
#include "quick/quick_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include <unistd.h>

#include "platform/windows_api.h"
#include "refsdig/refsdig.h"
#include "registry/shared_registries.h"
#include "tests/support/file_device.h"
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

// Plays the host: it records each report and can stop the walk at a chosen step or pretend to be
// paused for a number of polls.
class ScriptedProgress final : public IProgress {
 public:
  std::int32_t ReportProgress(ProgressReport* report) override {
    reports.push_back(*report);
    // The state changes inside the report itself, so the search sees it at its next poll. With
    // stopAtStep 1 the first walk step already sets state 3; with 0 the count is never touched.
    if (report->Kind == kProgressWalkStep && stopAtStep && ++steps >= stopAtStep) state = 3;
    return 0;
  }
  std::int32_t IsActive() override {
    // Each poll uses up one pause, so pausedPolls = 5 gives five inactive answers and then active
    // ones.
    if (pausedPolls > 0) {
      --pausedPolls;
      return 0;
    }
    return 1;
  }
  std::int32_t GetRunState() override { return state; }
  void Reserved4() override {}

  std::vector<ProgressReport> reports;
  std::int32_t state = 1;
  int stopAtStep = 0;  // 0: never
  int steps = 0;
  int pausedPolls = 0;
};

std::filesystem::path ImagePath(const std::string& name) {
  return test::WriterImagePath("quick", name);
}

// The name selects the file that ImagePath finds again, so a test that writes under a name already
// used replaces that image.
mk::Manifest Write(const mk::DiskDescription& disk, const std::string& name) {
  return test::WriteWriterImage(disk, "quick", name);
}

using test::WriterFile;

// A volume with most of what the walk meets on real disks.
mk::DiskDescription RichDisk(std::uint32_t sectorSize = 512) {
  // The tests depend on details of this disk: big.bin has child extent blocks to damage, there are
  // two recycle bins, and one file and one directory are deleted.
  mk::DiskDescription disk;
  disk.sector_size = sectorSize;
  disk.seed = 7;
  mk::VolumeDescription& v = disk.volumes.emplace_back();
  v.first_sector = 0;
  // The volume is 96 MiB at either sector size: 196,608 sectors of 512 bytes or 24,576 of 4096.
  v.sector_count = 96ull * 1024 * 1024 / sectorSize;
  v.label = "Projects";
  mk::DirectoryDescription& docs = v.root.directories.emplace_back();
  docs.name = "Documents";
  docs.files.push_back(WriterFile("report.txt", 100'000, 3));
  docs.files.push_back(WriterFile("big.bin", 900'000, 6, mk::ExtentForm::kChildBlocks));
  docs.files.push_back(WriterFile("huge.bin", 2'000'000, 30));
  docs.files.push_back(WriterFile("packed.bin", 50'000, 2, mk::ExtentForm::kBackToBackLeaf));
  docs.files.push_back(WriterFile("empty.txt", 0));
  docs.files.push_back(
      WriterFile("old draft.txt", 5'000, 1, mk::ExtentForm::kAuto, mk::ItemState::kDeletedInSlack));
  mk::DirectoryDescription& nested = docs.directories.emplace_back();
  nested.name = "Fotos \xF0\x9F\x93\xB7";  // a surrogate pair on disk
  nested.files.push_back(WriterFile("\xE6\x97\xA5\xE6\x9C\xAC.jpg", 40'000));
  mk::DirectoryDescription& deeper = nested.directories.emplace_back();
  deeper.name = "2024";
  deeper.files.push_back(WriterFile("a.jpg", 20'000));
  // A second recycle bin below Documents. Its file has a different name from the one in the root's
  // bin, so the two can end up in one directory without clashing.
  mk::DirectoryDescription& secondBin = docs.directories.emplace_back();
  secondBin.name = "$RECYCLE.BIN";
  secondBin.files.push_back(WriterFile("$R2.txt", 300));
  mk::DirectoryDescription& bin = v.root.directories.emplace_back();
  bin.name = "$RECYCLE.BIN";
  bin.files.push_back(WriterFile("$R1.txt", 200));
  mk::DirectoryDescription& svi = v.root.directories.emplace_back();
  svi.name = "System Volume Information";
  svi.files.push_back(WriterFile("tracking.log", 1'000));
  // The directory itself is deleted, and left.txt inside it has no deleted state of its own; the
  // manifest lists such an item as being in a deleted directory.
  mk::DirectoryDescription& gone = v.root.directories.emplace_back();
  gone.name = "Gone";
  gone.state = mk::ItemState::kDeletedInSlack;
  gone.files.push_back(WriterFile("left.txt", 3'000));
  // Sizes run from 1,000 to 1,000 + 777 * 39 = 31,303 bytes, so some files need one 16 KiB block
  // and others two. These 40 files, with the others, let tests ask for more than 40 files.
  for (int i = 0; i < 40; ++i)
    v.root.files.push_back(
        WriterFile("file" + std::to_string(i) + ".dat", 1000u + 777u * static_cast<unsigned>(i)));
  return disk;
}

// The search keeps a pointer to the receiver. Members are destroyed last to first, so the search
// goes before the receiver it points to; keep this order.
struct Searched {
  std::uint64_t status = 0;
  RecordingReceiver receiver;
  std::unique_ptr<IQuickFileSystemSearchController> search;
  CReFSSearchedPartitionInfo* record = nullptr;
};

// Returns nothing because the ASSERT macros need a void function. A failed one leaves only this
// function, and the caller goes on with what was filled in so far.
void RunQuick(Searched& out, ISectorDevice& device, IProgress& progress) {
  IQuickFileSystemSearchController* made = nullptr;
  ASSERT_EQ(KyCreateReFSQuickSearcher(&made), made);
  ASSERT_NE(made, nullptr);
  out.search.reset(made);
  out.search->SetNodeReceiver(&out.receiver);
  out.status = out.search->Search(&device, &progress);
  PartitionList found;
  out.search->GetFoundPartitions(found);
  ASSERT_EQ(found.size(), 1u);
  // This is null when no boot sector was found, so read the record only after a search that got
  // that far.
  out.record = static_cast<CReFSSearchedPartitionInfo*>(found[0]);
}

// Paths of the received nodes, built from their identifiers as a host does.
std::map<std::int64_t, std::string> PathsById(const RecordingReceiver& receiver) {
  // All nodes are indexed first, so a path can be built whatever the order of the log. The
  // pointers stay valid because the log is not changed meanwhile.
  std::map<std::int64_t, const ReceivedNode*> byId;
  for (const auto& n : receiver.log) byId[n.id] = &n;
  std::map<std::int64_t, std::string> paths;
  for (const auto& n : receiver.log) {
    std::string path;
    std::int64_t at = n.id;
    // Climbs from the node to identifier 1, adding each name in front: "/a.jpg", then
    // "/2024/a.jpg", and so on. The limit of 64 levels ends the climb if parents form a loop.
    for (int depth = 0; depth < 64 && at != 1; ++depth) {
      const auto it = byId.find(at);
      // A parent that never arrived gives a path no manifest item has, so the item shows up as
      // missing in the comparison.
      if (it == byId.end()) {
        path = "/<orphan>" + path;
        break;
      }
      path = "/" + it->second->name + path;
      at = it->second->parent;
    }
    // The root never enters the loop and would be left with an empty path, so it gets "/".
    paths[n.id] = path.empty() ? "/" : path;
  }
  return paths;
}

std::string ContentHash(FileDevice& device, const mk::ManifestVolume& volume,
                        const ReceivedNode& node) {
  mk::Sha256 hash;
  // The file size, not the run lengths, decides how much is hashed. For 20,000 bytes the first 16
  // KiB block gives 16,384 and the second only 3,616; the rest of that block is ignored.
  std::uint64_t left = node.size;
  const std::uint64_t perBlock = volume.sectors_per_block;
  std::vector<std::uint8_t> block(perBlock * device.GetSectorSize());
  for (const DataRun& run : node.runs) {
    for (std::uint64_t b = 0; b < run.Length && left > 0; ++b) {
      // Runs count in blocks from the start of the volume, so the sector is the block number times
      // the sectors per block. This fits the images here, whose volumes start at sector 0.
      const std::uint64_t number = static_cast<std::uint64_t>(run.Start) + b;
      if (!device.ReadSectors(block.data(), number * perBlock, perBlock)) return "unreadable";
      const std::uint64_t take = std::min<std::uint64_t>(left, block.size());
      hash.Update(std::span<const std::uint8_t>(block.data(), take));
      left -= take;
    }
  }
  // Runs that end too early give "short", and a failed read gives "unreadable". Neither can equal
  // a hex digest, so both fail the caller's comparison.
  return left == 0 ? hash.FinishHex() : "short";
}

class QuickSearchOnRichVolume : public testing::Test {
 protected:
  // The image is written once for the whole suite, so tests of this fixture must only read it.
  static void SetUpTestSuite() { manifest_ = new mk::Manifest(Write(RichDisk(), "rich")); }
  static void TearDownTestSuite() {
    delete manifest_;
    manifest_ = nullptr;
  }
  const mk::ManifestVolume& Volume() const { return manifest_->volumes.at(0); }
  static mk::Manifest* manifest_;
};
mk::Manifest* QuickSearchOnRichVolume::manifest_ = nullptr;

TEST_F(QuickSearchOnRichVolume, EveryLiveItemArrivesOnceAfterItsParentWithItsContent) {
  FileDevice device(ImagePath("rich"), 512);
  ASSERT_TRUE(device.IsOpen());
  ScriptedProgress progress;
  Searched s;
  RunQuick(s, device, progress);
  ASSERT_EQ(s.status, 0u);
  ASSERT_FALSE(s.receiver.log.empty());
  const ReceivedNode& root = s.receiver.log.front();
  EXPECT_EQ(root.how, ReceivedNode::kRoot);
  EXPECT_EQ(root.id, 1);
  EXPECT_EQ(root.label, "Projects");
  EXPECT_EQ(s.receiver.kinds, (std::set<std::int32_t>{kReFSKind}));
  EXPECT_FALSE(s.receiver.badOutValue);

  const auto paths = PathsById(s.receiver);
  std::map<std::string, const ReceivedNode*> live;
  std::map<std::int64_t, std::size_t> position;
  for (std::size_t i = 0; i < s.receiver.log.size(); ++i) {
    const ReceivedNode& n = s.receiver.log[i];
    // emplace reports false when the identifier is already there, which catches a second arrival.
    EXPECT_TRUE(position.emplace(n.id, i).second) << "identifier " << n.id << " arrived twice";
    if (n.how == ReceivedNode::kAdded && !n.deleted) live[paths.at(n.id)] = &n;
    if (n.how == ReceivedNode::kAdded) {
      // Only nodes up to this one are in position so far, so finding the parent there proves that
      // it came earlier.
      ASSERT_TRUE(position.count(n.parent)) << paths.at(n.id) << " came before its parent";
    }
  }

  // Files of every live recycle bin land in the first one the walk meets;
  // the others are no nodes of their own.
  const char* kBins[] = {"/$RECYCLE.BIN", "/Documents/$RECYCLE.BIN"};
  const bool rootBinFirst = live.count(kBins[0]) != 0;
  // The two flags must differ: both true would mean two bins were handed over, both false none.
  EXPECT_NE(rootBinFirst, live.count(kBins[1]) != 0) << "exactly one recycle bin node";
  const std::string firstBin = kBins[rootBinFirst ? 0 : 1];
  const std::string otherBin = kBins[rootBinFirst ? 1 : 0];

  std::size_t expectedLive = 0;
  for (const mk::ManifestItem& item : Volume().items) {
    if (item.path == "/" || item.existence != mk::Existence::kLive) continue;
    std::string path = item.path;
    if (path == otherBin) continue;
    // Moves the expected path along with the file: if the root's bin came first,
    // "/Documents/$RECYCLE.BIN/$R2.txt" is looked up as "/$RECYCLE.BIN/$R2.txt".
    if (path.rfind(otherBin + "/", 0) == 0) path = firstBin + "/" + item.name;
    ++expectedLive;
    const auto found = live.find(path);
    ASSERT_NE(found, live.end()) << path << " missing";
    const ReceivedNode& n = *found->second;
    EXPECT_EQ(n.created, item.times.creation) << path;
    EXPECT_EQ(n.modified, item.times.modification) << path;
    EXPECT_EQ(n.accessed, item.times.access) << path;
    if (item.type == mk::ItemType::kDirectory) {
      // Only bits within 0x37 reach the node, so 0x820 would arrive as 0x20. Directories carry
      // 0x10 whether or not the item's own attributes have it.
      EXPECT_EQ(n.attributes, (item.attributes & 0x37) | 0x10) << path;
      EXPECT_EQ(n.size, 0u) << path;
    } else {
      EXPECT_EQ(n.attributes, item.attributes & 0x37) << path;
      EXPECT_EQ(n.size, item.size) << path;
      if (item.size == 0) {
        EXPECT_TRUE(n.runs.empty()) << path;
      } else {
        EXPECT_EQ(ContentHash(device, Volume(), n), item.sha256) << path;
      }
    }
  }
  // The loop above only finds missing items; comparing the counts also catches live nodes that
  // should not be there.
  EXPECT_EQ(live.size(), expectedLive) << "no live node the manifest does not list";
}

TEST_F(QuickSearchOnRichVolume, DeletedItemsArriveFlaggedAtTheEnd) {
  FileDevice device(ImagePath("rich"), 512);
  ScriptedProgress progress;
  Searched s;
  RunQuick(s, device, progress);
  const auto paths = PathsById(s.receiver);
  // With no deleted node firstDeleted stays at the log's size and the order check passes by
  // itself; the loop over the manifest then reports the missing ones.
  std::size_t lastLive = 0, firstDeleted = s.receiver.log.size();
  std::set<std::string> deleted;
  for (std::size_t i = 0; i < s.receiver.log.size(); ++i) {
    const ReceivedNode& n = s.receiver.log[i];
    if (n.deleted) {
      firstDeleted = std::min(firstDeleted, i);
      deleted.insert(paths.at(n.id));
    } else {
      lastLive = i;
    }
  }
  EXPECT_LT(lastLive, firstDeleted);
  for (const mk::ManifestItem& item : Volume().items) {
    // An item counts as deleted if it was removed itself or lies in a removed directory, such as
    // left.txt in Gone. Every other manifest path must be absent from the deleted set.
    const bool gone = item.existence == mk::Existence::kDeletedInSlack ||
                      item.existence == mk::Existence::kInDeletedDirectory;
    EXPECT_EQ(deleted.count(item.path), gone ? 1u : 0u) << item.path;
  }
}

TEST_F(QuickSearchOnRichVolume, RegistriesHoldWhatWasSeenLive) {
  FileDevice device(ImagePath("rich"), 512);
  ScriptedProgress progress;
  Searched s;
  RunQuick(s, device, progress);
  // The search made by the factory fills the shared registries, so this reads the state left by
  // the RunQuick just above.
  const QuickResultCache& cache = GetQuickResultCache();
  EXPECT_TRUE(cache.HasResults());
  for (const ReceivedNode& n : s.receiver.log) {
    if (n.how == ReceivedNode::kRoot) continue;
    // A deleted node has its name recorded but not its identifier as live, which is why the name
    // is checked for both kinds.
    EXPECT_EQ(cache.IsLiveId(static_cast<std::uint64_t>(n.id)), !n.deleted) << n.name;
    const std::optional<std::string_view> name =
        cache.FindNodeName(static_cast<std::uint64_t>(n.id));
    ASSERT_TRUE(name) << n.name;
    EXPECT_EQ(*name, n.name);
  }
  // Every table the object table lists is reached live; the system tables
  // the checkpoints list beside it are read only to find the object table.
  for (const mk::ManifestTable& table : Volume().tables) {
    const bool listed = table.object_id == 2 || table.object_id >= 0x500;
    if (!table.referenced || !listed) continue;
    for (const std::uint64_t block : table.blocks)
      EXPECT_TRUE(cache.IsLiveBlock(block)) << "table " << std::hex << table.object_id;
  }
  // Blocks the manifest calls stale must not be marked live, even though they lie on the same
  // volume.
  for (const std::uint64_t stale : Volume().stale_blocks) EXPECT_FALSE(cache.IsLiveBlock(stale));

  const CReFSSearchedPartitionInfo* copy = cache.PartitionCopy();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->BlockCount, Volume().block_count);
  EXPECT_EQ(s.record->BlockCount, Volume().block_count);
  // 32 sectors of 512 bytes make the 16 KiB block.
  EXPECT_EQ(s.record->SectorsPerCluster, 32u);
  EXPECT_EQ(s.record->SourceFlags, 1u);

  // The same item met again gets the same identifier.
  const auto paths = PathsById(s.receiver);
  for (const ReceivedNode& n : s.receiver.log) {
    if (n.how == ReceivedNode::kRoot || !n.IsDirectory()) continue;
    const mk::ManifestItem* item = mk::FindItem(Volume(), paths.at(n.id));
    if (!item) continue;  // the second recycle bin's files moved
    EXPECT_EQ(GetIdRegistry().NodeIdForObject(item->object_id), static_cast<std::uint64_t>(n.id));
  }
}

TEST_F(QuickSearchOnRichVolume, WithoutReceiverNothingIsHandedOverButTheRegistriesFill) {
  FileDevice device(ImagePath("rich"), 512);
  ScriptedProgress progress;
  IQuickFileSystemSearchController* search = nullptr;
  KyCreateReFSQuickSearcher(&search);
  ASSERT_EQ(search->Search(&device, &progress), 0u);
  EXPECT_TRUE(GetQuickResultCache().HasResults());
  PartitionList found;
  // A null entry is put in first to show that GetFoundPartitions appends: one entry plus two calls
  // makes 3.
  found.push_back(nullptr);
  search->GetFoundPartitions(found);
  search->GetFoundPartitions(found);
  ASSERT_EQ(found.size(), 3u) << "appended, nothing removed";
  EXPECT_EQ(found[1], found[2]) << "one record per controller";
  EXPECT_EQ(search->Search(nullptr, &progress), 0x3B0005u);
  EXPECT_EQ(search->Search(&device, nullptr), 0x3B0005u);
  delete search;
}

TEST_F(QuickSearchOnRichVolume, StopAtTheFirstBlockEndsTheSearchAndClearsTheRegistries) {
  FileDevice device(ImagePath("rich"), 512);
  ScriptedProgress progress;
  // Stops at the first step, which leaves exactly three reports: the start, that step and the end.
  progress.stopAtStep = 1;
  Searched s;
  RunQuick(s, device, progress);
  // A stop asked for by the host is not an error, so the status is 0; the emptied registries below
  // are what tells it from a finished search.
  EXPECT_EQ(s.status, 0u);
  ASSERT_GE(progress.reports.size(), 3u);
  EXPECT_EQ(progress.reports.front().Kind, kProgressWalkStarts);
  EXPECT_EQ(progress.reports.front().Total, Volume().block_count);
  EXPECT_EQ(progress.reports[1].Kind, kProgressWalkStep);
  EXPECT_EQ(progress.reports[1].Total, 0xFFFFu);
  EXPECT_EQ(progress.reports[1].Done, 2u);
  EXPECT_EQ(progress.reports.back().Kind, kProgressWalkEnds);
  // The closing report gives the full block count as done even though the walk stopped at its
  // first block.
  EXPECT_EQ(progress.reports.back().Done, Volume().block_count);
  EXPECT_EQ(progress.reports.size(), 3u) << "nothing after the block that stopped it";
  EXPECT_FALSE(GetQuickResultCache().HasResults());
}

// Kept outside the test because the replacement sleep below captures nothing.
std::uint32_t g_sleeps = 0;

TEST_F(QuickSearchOnRichVolume, PauseWaitsInOneSecondStepsAndResumes) {
  // Replaces the real sleep, so five pauses of 1,000 ms cost no time. The former function is put
  // back before the second search runs.
  const auto previous = platform::ReplaceSleep([](std::uint32_t ms) {
    EXPECT_EQ(ms, 1000u);
    ++g_sleeps;
  });
  FileDevice device(ImagePath("rich"), 512);
  ScriptedProgress paused;
  paused.pausedPolls = 5;
  Searched s;
  RunQuick(s, device, paused);
  platform::ReplaceSleep(previous);
  EXPECT_EQ(g_sleeps, 5u);

  // An unpaused search of the same image supplies the number of nodes to expect.
  ScriptedProgress running;
  Searched reference;
  FileDevice again(ImagePath("rich"), 512);
  RunQuick(reference, again, running);
  EXPECT_EQ(s.receiver.log.size(), reference.receiver.log.size()) << "a pause loses nothing";
}

TEST(QuickSearch, FourKiBSectorVolumeUsesFourSectorsPerBlock) {
  const mk::Manifest manifest = Write(RichDisk(4096), "4k");
  FileDevice device(ImagePath("4k"), 4096);
  ScriptedProgress progress;
  Searched s;
  RunQuick(s, device, progress);
  ASSERT_EQ(s.status, 0u);
  auto* search = static_cast<CReFSQuickSearch*>(s.search.get());
  // A block stays 16 KiB, so 16,384 / 4,096 gives 4 sectors. The superblock is in block 30, hence
  // sector 30 * 4 = 120, where 512-byte sectors give 30 * 32 = 960.
  EXPECT_EQ(search->SectorsPerBlock(), 4u);
  EXPECT_EQ(search->SuperblockSector(), 120u);
  std::size_t liveFiles = 0;
  for (const ReceivedNode& n : s.receiver.log)
    if (!n.deleted && !n.IsDirectory() && n.how == ReceivedNode::kAdded) {
      ++liveFiles;
      const auto paths = PathsById(s.receiver);
      const mk::ManifestItem* item = mk::FindItem(manifest.volumes[0], paths.at(n.id));
      // The item is null where the path differs from the manifest, as for files moved out of the
      // second recycle bin. Empty files have no runs to hash.
      if (item && item->size) {
        EXPECT_EQ(ContentHash(device, manifest.volumes[0], n), item->sha256);
      }
    }
  EXPECT_GT(liveFiles, 40u);
}

// Damage to the metadata chain, and what the search makes of it.
TEST(QuickSearch, DamagedVolumesEndWithTheirStatusOrLoseOnlyWhatIsDamaged) {
  // The damage functions capture nothing, so they fit a plain function pointer.
  struct Case {
    const char* name;
    void (*damage)(mk::VolumeDescription&);
    std::uint64_t status;
    bool findsFiles;
  };
  // Damage to the boot sector or superblock ends the search with its own status. Bad checkpoints
  // keep status 0: one good checkpoint is enough to find the files, and with both bad the search
  // succeeds but finds none.
  const Case kCases[] = {
      {"no boot sector", [](mk::VolumeDescription& v) { v.boot_name = "NTFS"; }, 0x4B0015, false},
      {"superblock header",
       [](mk::VolumeDescription& v) { v.superblock_damage = mk::SuperblockDamage::kHeader; },
       0x7E0006, false},
      {"superblock body",
       [](mk::VolumeDescription& v) { v.superblock_damage = mk::SuperblockDamage::kBody; },
       0x830006, false},
      {"checkpoint pointers",
       [](mk::VolumeDescription& v) {
         v.superblock_damage = mk::SuperblockDamage::kCheckpointPointers;
       },
       0x880006, false},
      {"first checkpoint bad",
       [](mk::VolumeDescription& v) { v.checkpoint_damage[0] = mk::CheckpointDamage::kBody; }, 0,
       true},
      {"second checkpoint random",
       [](mk::VolumeDescription& v) { v.checkpoint_damage[1] = mk::CheckpointDamage::kRandom; }, 0,
       true},
      {"both checkpoints bad",
       [](mk::VolumeDescription& v) {
         v.checkpoint_damage = {mk::CheckpointDamage::kHeader,
                                mk::CheckpointDamage::kReferenceCount};
       },
       0, false},
  };
  for (const Case& c : kCases) {
    // Described afresh for each case, so damage from one case does not carry over into the next.
    mk::DiskDescription disk = RichDisk();
    c.damage(disk.volumes[0]);
    Write(disk, "damaged");
    FileDevice device(ImagePath("damaged"), 512);
    ScriptedProgress progress;
    Searched s;
    RunQuick(s, device, progress);
    EXPECT_EQ(s.status, c.status) << c.name;
    const auto files = std::count_if(s.receiver.log.begin(), s.receiver.log.end(),
                                     [](const ReceivedNode& n) { return !n.IsDirectory(); });
    // More than 40 is enough here, since the disk has 40 numbered files besides the named ones.
    // The exact set is checked by the tests on the rich volume.
    EXPECT_EQ(files > 40, c.findsFiles) << c.name;
    EXPECT_EQ(device.OutOfRangeReads(), 0u) << c.name;
  }
}

TEST(QuickSearch, TruncatedImagesAndFailingDevicesEndCleanly) {
  const mk::Manifest whole = Write(RichDisk(), "whole");
  const std::uint64_t bytes = whole.image_bytes;
  for (const std::uint64_t keep :
       {bytes / 2, bytes / 8, std::uint64_t{600 * 1024}, std::uint64_t{4096}}) {
    mk::DiskDescription disk = RichDisk();
    disk.truncate_to_bytes = keep;
    Write(disk, "truncated");
    FileDevice device(ImagePath("truncated"), 512);
    ScriptedProgress progress;
    Searched s;
    RunQuick(s, device, progress);
    EXPECT_TRUE(s.status == 0 || s.status == 0x21000E || s.status == 0x4B0015) << keep;
  }
  for (const std::uint64_t failFrom : {1ull, 960ull, 2000ull, 10000ull}) {
    FileDevice device(ImagePath("whole"), 512);
    device.FailFrom(failFrom);
    ScriptedProgress progress;
    Searched s;
    RunQuick(s, device, progress);
    // The superblock takes sectors 960 to 991, so a device failing from 1 or 960 cannot deliver
    // it. Failing from 2,000 or 10,000 comes later, where unreadable blocks are lost without
    // ending the search in an error.
    if (failFrom <= 960 + 31) {
      EXPECT_NE(s.status, 0u) << "the superblock cannot be read from sector " << failFrom;
    } else {
      EXPECT_EQ(s.status, 0u) << failFrom;
    }
  }
}

}  // namespace
}  // namespace refsdig

namespace refsdig {
namespace {

// Overwrites bytes of block `block` of the volume, as damage on disk would.
void Patch(const std::filesystem::path& image, const mk::ManifestVolume& volume,
           std::uint64_t block, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  // Mode "r+b" changes bytes in place; opening for writing would empty the image first.
  std::FILE* f = std::fopen(image.string().c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  // Blocks are taken as 16,384 bytes, so block 0 with offset 0 is the start of the volume's boot
  // sector.
  const std::uint64_t at = volume.first_sector * volume.bytes_per_sector + block * 16384 + offset;
  ASSERT_EQ(std::fseek(f, static_cast<long>(at), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

std::uint32_t ReadU32(const std::filesystem::path& image, const mk::ManifestVolume& volume,
                      std::uint64_t block, std::uint64_t offset) {
  FileDevice device(image, 512);
  std::vector<std::uint8_t> bytes(16384);
  // Works in 512-byte sectors whatever the volume uses: block 40 of a volume at sector 0 is read
  // from sector 1,280, 32 sectors long.
  EXPECT_TRUE(device.ReadSectors(
      bytes.data(), (volume.first_sector * volume.bytes_per_sector) / 512 + block * 32, 32));
  std::uint32_t value = 0;
  // Copied out because the offset need not be aligned. It must be at most 16,380 to stay within
  // the block.
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

template <class T>
void Put(std::vector<std::uint8_t>& bytes, std::size_t at, T value) {
  // Grows the buffer with zeros just far enough for the value. In the huge-count test the first
  // Put makes 4 bytes and the second 8; a buffer that is already long enough keeps its size.
  if (bytes.size() < at + sizeof value) bytes.resize(at + sizeof value);
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

std::set<std::string> LivePaths(const Searched& s) {
  const auto paths = PathsById(s.receiver);
  std::set<std::string> live;
  // The root is included as "/". As a set, the result compares what arrived and not in which
  // order.
  for (const ReceivedNode& n : s.receiver.log)
    if (!n.deleted) live.insert(paths.at(n.id));
  return live;
}

TEST(QuickSearch, SelfReferencingChildExtentBlockEndsAndKeepsEverythingElse) {
  const mk::Manifest manifest = Write(RichDisk(), "selfref");
  const mk::ManifestVolume& volume = manifest.volumes[0];
  const mk::ManifestItem* big = mk::FindItem(volume, "/Documents/big.bin");
  ASSERT_NE(big, nullptr);
  ASSERT_FALSE(big->extent_blocks.empty());
  const std::uint64_t child = big->extent_blocks.front();
  // The 32-bit value at byte 48 of the block is counted from byte 48 itself, hence the 48 added to
  // reach the node.
  const std::uint64_t node = 48 + ReadU32(ImagePath("selfref"), volume, child, 48);

  // The child's node becomes an index without key index whose one entry
  // refers to the child itself.
  std::vector<std::uint8_t> bytes(32 + 40 + 64, 0);
  Put<std::uint32_t>(bytes, 0, 32);      // node header length
  Put<std::uint32_t>(bytes, 12, 0x200);  // a leaf root's kind
  Put<std::uint32_t>(bytes, 20, 0);      // no key index
  Put<std::uint32_t>(bytes, 32, 40);     // entry length
  Put<std::uint16_t>(bytes, 36, 16);     // key offset
  Put<std::uint16_t>(bytes, 42, 16);     // value offset
  Put<std::uint32_t>(bytes, 44, 24);     // value length
  Put<std::uint64_t>(bytes, 48, child);  // the reference: this very block
  Put<std::uint64_t>(bytes, 56, 0x0000000808020000ull);
  Patch(ImagePath("selfref"), volume, child, node, bytes);

  FileDevice device(ImagePath("selfref"), 512);
  ScriptedProgress progress;
  Searched s;
  RunQuick(s, device, progress);
  EXPECT_EQ(s.status, 0u);
  // Following the reference without remembering blocks would read the child over and over; the
  // limit turns that into a failure.
  EXPECT_LT(device.ReadCount(), 400u) << "each child block is read once per file";

  Write(RichDisk(), "selfref_clean");
  ScriptedProgress again;
  FileDevice clean(ImagePath("selfref_clean"), 512);
  Searched reference;
  RunQuick(reference, clean, again);
  std::set<std::string> expected = LivePaths(reference);
  std::set<std::string> got = LivePaths(s);
  got.erase("/Documents/big.bin");  // kept with the runs of its other children, or dropped
  expected.erase("/Documents/big.bin");
  EXPECT_EQ(got, expected);
}

TEST(QuickSearch, HugeElementCountsDecodeWhatTheBlockHolds) {
  const mk::Manifest manifest = Write(RichDisk(), "huge");
  const mk::ManifestVolume& volume = manifest.volumes[0];
  const mk::ManifestItem* docs = mk::FindItem(volume, "/Documents");
  ASSERT_NE(docs, nullptr);
  std::uint64_t root = 0;
  // The manifest lists tables by object identifier, so the directory's own identifier leads to the
  // root block of its table.
  for (const mk::ManifestTable& table : volume.tables)
    if (table.object_id == docs->object_id) root = table.root_block;
  ASSERT_NE(root, 0u);
  const std::uint64_t node = 48 + ReadU32(ImagePath("huge"), volume, root, 48);
  std::vector<std::uint8_t> counts;
  Put<std::uint32_t>(counts, 0, 0xFFFFFFFF);  // element count
  Put<std::uint32_t>(counts, 4, 0xFFFFFFFC);  // last allowed element position
  // Only these two fields, at 20 and 24 in the node header, are overwritten. The key index and
  // entries stay intact, so the names in the directory can still be read.
  Patch(ImagePath("huge"), volume, root, node + 20, counts);

  FileDevice device(ImagePath("huge"), 512);
  ScriptedProgress progress;
  Searched s;
  RunQuick(s, device, progress);
  EXPECT_EQ(s.status, 0u);
  Write(RichDisk(), "huge_clean");
  ScriptedProgress again;
  FileDevice clean(ImagePath("huge_clean"), 512);
  Searched reference;
  RunQuick(reference, clean, again);
  const std::set<std::string> got = LivePaths(s);
  for (const std::string& path : LivePaths(reference)) {
    // Only paths below Documents are checked, as that is the damaged table. Recycle bin paths are
    // left out because such files may be placed under either bin.
    if (path.rfind("/Documents/", 0) == 0 && path.find("RECYCLE") == std::string::npos) {
      EXPECT_TRUE(got.count(path)) << path;
    }
  }
}

}  // namespace
}  // namespace refsdig

namespace refsdig {
namespace {

TEST(QuickSearch, ASecondSearchKeepsTheRecordButTakesTheNewGeometry) {
  mk::DiskDescription small = RichDisk();
  // Half the size of the usual disk, 98,304 sectors against 196,608, so the two block counts
  // differ and an old geometry would show.
  small.volumes[0].sector_count = 48ull * 1024 * 1024 / 512;
  const mk::Manifest first = Write(small, "first");
  const mk::Manifest second = Write(RichDisk(), "second");
  ASSERT_NE(first.volumes[0].block_count, second.volumes[0].block_count);

  CReFSQuickSearch search;
  ScriptedProgress progress;
  FileDevice a(ImagePath("first"), 512), b(ImagePath("second"), 512);
  ASSERT_EQ(search.Search(&a, &progress), 0u);
  PartitionList found;
  search.GetFoundPartitions(found);
  ASSERT_EQ(search.Search(&b, &progress), 0u);
  // The list is not cleared in between, so it holds the record as returned after each search; both
  // entries must be the same object.
  search.GetFoundPartitions(found);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], found[1]);
  // Read through the entry returned second, this must be the second volume's count, so the kept
  // record was updated.
  EXPECT_EQ(static_cast<CReFSSearchedPartitionInfo*>(found[1])->BlockCount,
            second.volumes[0].block_count);
}

}  // namespace
}  // namespace refsdig

namespace refsdig {
namespace {

// A volume whose first sector is lost is walked from the copy of its boot
// sector in its last sector, where the device shows the volume to its end;
// the lost one is still counted as damage.
TEST(QuickSearch, ALostBootSectorIsTakenFromItsCopyInTheLastSector) {
  struct Case {
    const char* name;
    bool copyWritten;
    std::int64_t sectorsShort;  // the device ends this many sectors before the volume
    bool walks;
  };
  const Case kCases[] = {
      {"the copy in the last sector", true, 0, true},
      {"no copy written", false, 0, false},
      {"the device ends before the volume", true, 32, false},
  };
  for (const Case& c : kCases) {
    mk::DiskDescription disk = RichDisk();
    disk.volumes[0].backup_boot_sector = c.copyWritten;
    const mk::Manifest manifest = Write(disk, "backup");
    const std::uint64_t sectors = manifest.volumes[0].sector_count;
    std::size_t cleanNodes = 0;
    {
      // The device is limited to the volume's own sectors, so its last sector is where the copy of
      // the boot sector belongs. This search runs before the damage and gives the number of nodes
      // to reach again.
      FileDevice device(ImagePath("backup"), 512, 0, sectors);
      ScriptedProgress progress;
      Searched clean;
      RunQuick(clean, device, progress);
      ASSERT_EQ(clean.status, 0u) << c.name;
      cleanNodes = clean.receiver.log.size();
    }
    // Zeroes just the first 512 bytes, the boot sector, and leaves the copy at the end of the
    // volume as it was written.
    Patch(ImagePath("backup"), manifest.volumes[0], 0, 0, std::vector<std::uint8_t>(512, 0));
    FileDevice device(ImagePath("backup"), 512, 0,
                      sectors - static_cast<std::uint64_t>(c.sectorsShort));
    ScriptedProgress progress;
    Searched s;
    RunQuick(s, device, progress);
    if (!c.walks) {
      EXPECT_EQ(s.status, 0x4B0015u) << c.name;
      continue;
    }
    EXPECT_EQ(s.status, 0u) << c.name;
    EXPECT_EQ(s.receiver.log.size(), cleanNodes) << c.name;
    // The size is rounded down to whole blocks of 32 sectors: 1,000 sectors would give 992.
    EXPECT_EQ(s.record->SizeInSectors, sectors / 32 * 32) << c.name;
    IDamageReport* damage = s.search->GetDamageReport();
    ASSERT_NE(damage, nullptr);
    EXPECT_EQ(damage->GetRefusalCount(DamageKind::BootSector), 1u) << c.name;
  }
}

}  // namespace
}  // namespace refsdig

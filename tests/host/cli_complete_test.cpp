// The complete search through the program: `scan`, `ls --complete` with and
// without --partition, and recovery from it, on writer disks.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/host/recovered_list.h"
#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::RunTool;
using test::ToolRun;

// One disk with two volumes, built once and shared; each test has its own scratch directory and
// names the image itself, as Run adds nothing to the arguments.
class CompleteSearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { disk_ = test::WriteDisk(mk::DemoPreset(5)).release(); }
  static void TearDownTestSuite() {
    delete disk_;
    disk_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(disk_); }
  ToolRun Run(const std::vector<std::string>& args) { return RunTool(args, scratch_.Path()); }
  // Partition lines of a JSON listing by their first sector, entries by
  // partition number and path.
  struct Listing {
    std::map<std::uint64_t, nlohmann::json> partitions;
    std::map<int, std::map<std::string, nlohmann::json>> entries;
  };
  // Sorts the lines by type: partition lines go by their first sector, which is known from the
  // manifest, and whatever is neither partition nor summary counts as an entry. Entries carry the
  // partition's number and not its sector, so a test looks up the number in the partition line
  // first. Of two lines with the same key the last one stays.
  static Listing Parse(const ToolRun& run) {
    Listing listing;
    for (const nlohmann::json& line : run.JsonLines()) {
      if (line["type"] == "partition")
        listing.partitions[line["first_sector"].get<std::uint64_t>()] = line;
      else if (line["type"] != "summary")
        listing.entries[line["partition"].get<int>()][line["path"].get<std::string>()] = line;
    }
    return listing;
  }

  static test::WriterDisk* disk_;
  test::TempDir scratch_;
};

test::WriterDisk* CompleteSearchTest::disk_ = nullptr;

TEST_F(CompleteSearchTest, ScanRanksBothVolumes) {
  const ToolRun scan = Run({"scan", disk_->Image(), "--format", "json"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  const Listing listing = Parse(scan);
  for (const mk::ManifestVolume& volume : disk_->manifest.volumes) {
    ASSERT_TRUE(listing.partitions.count(volume.first_sector)) << volume.first_sector;
    const nlohmann::json& p = listing.partitions.at(volume.first_sector);
    EXPECT_EQ(p["block_count"], volume.block_count);
    // Counted in whole blocks, so sectors left over at the end of the volume that do not fill a
    // block are not part of the size.
    EXPECT_EQ(p["size_sectors"], volume.block_count * volume.sectors_per_block);
    EXPECT_EQ(p["source_flags"].get<std::uint32_t>() & 1, 1u);  // found from its boot sector
    EXPECT_GT(p["files"].get<std::int64_t>(), 0);
    EXPECT_EQ(p["label"], volume.label);  // read by a quick search of the partition
  }
  const ToolRun text = Run({"scan", disk_->Image()});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("first sector"), std::string::npos);
  // The order is the search's ranking, not the score's, and the text says so.
  EXPECT_NE(text.out.find("# best first, as the search ranks them"), std::string::npos) << text.out;
  for (const mk::ManifestVolume& volume : disk_->manifest.volumes)
    EXPECT_NE(text.out.find("\"" + volume.label + "\""), std::string::npos) << text.out;
}

// The sector size comes from the first ReFS boot sector on the disk, found
// during the scan itself, wherever the volume begins.
TEST_F(CompleteSearchTest, ScanTakesTheSectorSizeOfTheFirstBootSector) {
  mk::DiskDescription spec;
  spec.sector_size = 4096;
  mk::VolumeDescription& volume = spec.volumes.emplace_back();
  // Sector 256 of 4096 bytes is byte 1048576, the place the text report must name below. Read with
  // 512-byte sectors the same place would be sector 2048, so first_sector shows which size was
  // used.
  volume.first_sector = 256;
  volume.sector_count = 16384;
  volume.label = "Big sectors";
  volume.root.files.push_back({.name = "a.bin", .size = 50000});
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(spec);
  ASSERT_TRUE(disk);
  // Once without a sector size and once with a wrong one: what the boot sector states must win
  // over -b 512.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"-b", "512"}}) {
    std::vector<std::string> args = {"scan", disk->Image(), "--format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Listing listing = Parse(Run(args));
    ASSERT_EQ(listing.partitions.size(), 1u) << Run(args).out;
    const nlohmann::json& p = listing.partitions.begin()->second;
    EXPECT_EQ(p["first_sector"], 256);
    EXPECT_EQ(p["bytes_per_sector"], 4096);
    EXPECT_EQ(p["block_count"], disk->manifest.volumes[0].block_count);
    EXPECT_EQ(p["source_flags"].get<std::uint32_t>() & 1, 1u);
    EXPECT_EQ(p["label"], "Big sectors");
  }
  const ToolRun text = Run({"scan", disk->Image()});
  EXPECT_NE(text.out.find("sectors of 4096 bytes, as the ReFS boot sector at byte 1048576 states"),
            std::string::npos)
      << text.out;
}

// Recovered files by partition number and path.
std::map<std::pair<int, std::string>, nlohmann::json> ReadRecovered(const fs::path& out) {
  // The key has the partition number in it because two volumes may hold the same path. A list that
  // is not whole or has no summary fails the test, but what was read is still returned.
  std::map<std::pair<int, std::string>, nlohmann::json> recovered;
  const test::RecoveredList list = test::ReadRecoveredList(out);
  EXPECT_TRUE(list.whole && list.summary);
  for (const nlohmann::json& entry : list.files)
    recovered[{entry["partition"].get<int>(), entry["path"].get<std::string>()}] = entry;
  return recovered;
}

// On a whole disk nothing tells live metadata from stale: what comes out
// must still be what was written.
TEST_F(CompleteSearchTest, WhatTheWholeDiskGivesIsWhatWasWritten) {
  const ToolRun ls = Run({"ls", disk_->Image(), "--complete", "--format", "json"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  const Listing listing = Parse(ls);
  const fs::path out = scratch_ / "out";
  const ToolRun recover = Run({"recover", disk_->Image(), out.string(), "--complete"});
  ASSERT_TRUE(recover.status == 0 || recover.status == 3) << recover.err;
  const auto recovered = ReadRecovered(out);
  for (const mk::ManifestVolume& volume : disk_->manifest.volumes) {
    ASSERT_TRUE(listing.partitions.count(volume.first_sector));
    // The number comes from the listing and is used on the files of a separate recover run, so
    // both commands must number the partitions alike.
    const int number = listing.partitions.at(volume.first_sector)["partition"];
    std::size_t files = 0;
    std::size_t intact = 0;
    for (const mk::ManifestItem& item : volume.items) {
      if (item.type != mk::ItemType::kFile || item.data_reused) continue;
      ++files;
      const auto found = recovered.find({number, item.path});
      // A file may be missing or have another status, as the search works without knowing what is
      // live. What must not happen is a file called complete with other bytes in it.
      if (found == recovered.end() || found->second["status"] != "complete") continue;
      EXPECT_EQ(found->second["sha256"], item.sha256) << item.path;
      intact += found->second["sha256"] == item.sha256;
    }
    // More than half must come back intact, so that skipping files above cannot hide a search that
    // finds little: with 7 files, 7 / 2 is 3 and at least 4 are needed.
    EXPECT_GT(intact, files / 2) << volume.first_sector;
  }
}

// Searched again where it lies, as a ReFS volume, a partition's live items
// are live and whole.
TEST_F(CompleteSearchTest, OnePartitionSearchedAgainTellsLiveFromDeleted) {
  const ToolRun scan = Run({"scan", disk_->Image(), "--format", "json"});
  const Listing ranked = Parse(scan);
  for (const mk::ManifestVolume& volume : disk_->manifest.volumes) {
    // The number the scan gave is what --partition takes, and the new search keeps it for its
    // entries.
    const std::string number =
        std::to_string(ranked.partitions.at(volume.first_sector)["partition"].get<int>());
    const ToolRun ls =
        Run({"ls", disk_->Image(), "--complete", "--partition", number, "--format", "json"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    const Listing listing = Parse(ls);
    ASSERT_EQ(listing.partitions.size(), 1u);
    EXPECT_EQ(listing.partitions.begin()->first, volume.first_sector);
    EXPECT_EQ(listing.partitions.begin()->second["adopted"], true);
    EXPECT_EQ(listing.partitions.begin()->second["label"], volume.label);
    const std::map<std::string, nlohmann::json>& entries = listing.entries.at(std::stoi(number));
    for (const mk::ManifestItem& item : volume.items) {
      // The complete search leaves the live system folder at the root out
      // by design; its files hang under $OrphanFiles.
      if (item.path == "/" || item.path == "/System Volume Information") continue;
      std::string path = item.path;
      // Only the name survives the move, not the folders between: /System Volume Information/x/y
      // is looked up as /$OrphanFiles/y.
      if (path.starts_with("/System Volume Information/")) path = "/$OrphanFiles/" + item.name;
      const auto found = entries.find(path);
      // Live items must be found and shown as live. A deleted one may be lost without failing the
      // test, but if it is listed it must be marked deleted.
      if (item.existence == mk::Existence::kLive) {
        ASSERT_NE(found, entries.end()) << path;
        EXPECT_EQ(found->second["deleted"], false) << path;
      } else if (found != entries.end()) {
        EXPECT_EQ(found->second["deleted"], true) << path;
      }
    }
    const fs::path out = scratch_ / ("out" + number);
    const ToolRun recover =
        Run({"recover", disk_->Image(), out.string(), "--complete", "--partition", number});
    bool reused = false;
    for (const mk::ManifestItem& item : volume.items) reused |= item.data_reused;
    // One reused item in the volume is enough for status 3; with none the recovery must end with
    // 0.
    EXPECT_EQ(recover.status, reused ? 3 : 0) << recover.err;
    const auto recovered = ReadRecovered(out);
    for (const mk::ManifestItem& item : volume.items) {
      // Live files must all be whole here, unlike in the whole-disk search above, where gaps are
      // allowed.
      if (item.type != mk::ItemType::kFile || item.existence != mk::Existence::kLive) continue;
      std::string path = item.path;
      if (path.starts_with("/System Volume Information/")) path = "/$OrphanFiles/" + item.name;
      const auto found = recovered.find({std::stoi(number), path});
      ASSERT_NE(found, recovered.end()) << path;
      EXPECT_EQ(found->second["status"], "complete") << path;
      EXPECT_EQ(found->second["sha256"], item.sha256) << path;
    }
  }
  const ToolRun none = Run({"ls", disk_->Image(), "--complete", "--partition", "99"});
  EXPECT_EQ(none.status, 1);
}

TEST_F(CompleteSearchTest, AVolumeImageIsAdoptedFromItsOwnQuickSearch) {
  const mk::ManifestVolume& volume = disk_->manifest.volumes[1];
  const std::string bytes = test::Slurp(disk_->image);
  const fs::path volumeImage = scratch_ / "volume.img";
  {
    // The inner scope closes the file, and so writes out its last bytes, before the tool opens it.
    std::ofstream part(volumeImage, std::ios::binary);
    // Exactly the bytes of the second volume, so in the new image its first sector is 0.
    part.write(bytes.data() + disk_->VolumeByte(1),
               static_cast<std::streamsize>(volume.sector_count * disk_->manifest.sector_size));
  }
  const ToolRun ls = Run({"ls", volumeImage.string(), "--complete", "--format", "json"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  const Listing listing = Parse(ls);
  ASSERT_TRUE(listing.partitions.count(0));
  EXPECT_EQ(listing.partitions.at(0)["adopted"], true);
  EXPECT_EQ(listing.partitions.at(0)["score"], 100);
  EXPECT_EQ(listing.partitions.at(0)["label"], volume.label);
}

TEST_F(CompleteSearchTest, NoiseAndPlausibleBlocksAreNoCrash) {
  mk::DiskDescription spec;
  spec.noise.push_back({0, 8192, mk::NoiseKind::kRandomBytes});
  spec.noise.push_back({8192, 8192, mk::NoiseKind::kPlausibleBlocks});
  const std::unique_ptr<test::WriterDisk> noise = test::WriteDisk(spec);
  ASSERT_TRUE(noise);
  // Set by the scan, which has to stay first in the list: whether it found anything in the noise
  // decides what ls and recover may return.
  bool scanFound = false;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"scan", noise->Image()},
        std::vector<std::string>{"ls", noise->Image(), "--complete", "--format", "json"},
        std::vector<std::string>{"recover", noise->Image(), (noise->dir / "out").string(),
                                 "--complete"}}) {
    const ToolRun run = Run(args);
    // A search that finds nothing says so and fails, whatever the command:
    // an empty listing or recovery would pass for an empty volume.
    if (args[0] == "scan") scanFound = run.status == 0;
    // Noise may pass for a partition or not, and either is accepted as long as the three commands
    // agree. Any other status, as after a crash, fails.
    if (scanFound)
      EXPECT_TRUE(run.status == 0 || run.status == 3) << args[0] << ": " << run.err;
    else
      EXPECT_EQ(run.status, 1) << args[0] << ": " << run.err;
  }
}

TEST_F(CompleteSearchTest, AStopInTheScanStillReports) {
  const ToolRun stopped = test::RunWithSeams(
      {"--stop-after-steps", "2"}, {"scan", disk_->Image(), "--format", "json"}, scratch_.Path());
  // 130 is 128 plus 2, the shell's number for a program ended by SIGINT, so a stopped scan is told
  // apart from a failed one.
  EXPECT_EQ(stopped.status, 130) << stopped.err;
  const std::vector<nlohmann::json> lines = stopped.JsonLines();
  ASSERT_FALSE(lines.empty());
  // All lines but the last are partitions; the summary must still come at the end and say that the
  // search was cut short, so a reader knows the list may be incomplete.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i]["type"], "partition");
  EXPECT_EQ(lines.back()["type"], "summary");
  EXPECT_EQ(lines.back()["interrupted"], true);
}

}  // namespace
}  // namespace refsdig::host

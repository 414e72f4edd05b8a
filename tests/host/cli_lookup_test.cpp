// `cat PATH` on the quick path answers from the point lookup: the same bytes,
// messages and exit status as the walk gives the item by its identifier,
// from far fewer bytes of the image; where the lookup meets damage on its
// way the walk answers, and the tool says so.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"
#include "tests/support/writer_images.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::ToolRun;
using test::WriterDisk;
using Json = nlohmann::json;

constexpr std::uint64_t kFirstSector = 2048;
constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint64_t kMiB = 1024 * 1024;
// Where a table's root block holds the object id of its table, in bytes from the start of the
// block. The damage test overwrites a byte there.
constexpr std::size_t kHeaderObjectIdAt = 24;
// A part of the note the tool prints when it falls back from the lookup to the walk. The first
// test requires that it is absent, the second that it is there.
constexpr char kFallBack[] = "met damage on its way";

mk::DiskDescription LookupDisk(std::array<mk::CheckpointDamage, 2> checkpoints = {}) {
  mk::DiskDescription disk;
  disk.sector_size = kSectorSize;
  disk.seed = 5;
  mk::VolumeDescription& v = disk.volumes.emplace_back();
  v.first_sector = kFirstSector;
  v.sector_count = 128ull * kMiB / kSectorSize;
  v.checkpoint_damage = checkpoints;
  v.root.files.push_back(refsdig::test::WriterFile("top.txt", 5'000));
  v.root.files.push_back(refsdig::test::WriterFile("empty.txt", 0));
  v.root.files.push_back(refsdig::test::WriterFile("gone.txt", 3'000, 1, mk::ExtentForm::kAuto,
                                                   mk::ItemState::kDeletedInSlack));
  // Walks down while building /a/b/c. The pointer must be done with before the siblings are added
  // below, because growing v.root.directories may move \"a\" and leave it dangling.
  mk::DirectoryDescription* at = &v.root;
  for (const char* name : {"a", "b", "c"}) {
    at = &at->directories.emplace_back();
    at->name = name;
  }
  at->files.push_back(
      refsdig::test::WriterFile("deep.bin", 90'000, 4, mk::ExtentForm::kChildBlocks));
  // 300 directories with 900 files give the walk many tables to read that the lookup of one path
  // has no need of. The difference in bytes read rests on them.
  for (int i = 0; i < 300; ++i) {
    mk::DirectoryDescription& sibling = v.root.directories.emplace_back();
    sibling.name = "d" + std::to_string(i);
    for (int f = 0; f < 3; ++f)
      sibling.files.push_back(refsdig::test::WriterFile("f" + std::to_string(f) + ".txt", 700));
  }
  return disk;
}

// The bytes of the image a run read beyond the first and last MiB, which
// every command reads to open the image.
std::uint64_t BytesRead(const fs::path& log, std::uint64_t imageSize) {
  std::ifstream in(log);
  std::uint64_t total = 0;
  // The log is pairs of offset and length. A read is left out only if it is exactly one MiB long
  // and lies at the very start or end: in an image of 130 MiB, those at 0 and at 129 MiB. A read
  // of one MiB elsewhere counts.
  for (std::uint64_t offset = 0, length = 0; in >> offset >> length;)
    if (!(length == kMiB && (offset == 0 || offset + kMiB == imageSize))) total += length;
  return total;
}

class LookupTest : public ::testing::Test {
 protected:
  // The item is given by path or by identifier, and that choice decides whether the lookup or the
  // walk answers. With a log path the run goes through the seam that records the reads of the
  // image.
  ToolRun Cat(const WriterDisk& disk, const std::string& which, const fs::path& log = {}) {
    std::vector<std::string> args = {"cat", disk.Image(), "-o", disk.Offset(0), which};
    if (log.empty()) return test::RunTool(args, scratch_.Path());
    return test::RunWithSeams({"--log-reads", log.string()}, args, scratch_.Path());
  }
  // The walk's listing: identifier by path.
  std::map<std::string, std::int64_t> Listed(const WriterDisk& disk) {
    const ToolRun run = test::RunTool(
        {"ls", disk.Image(), "-o", disk.Offset(0), "--format", "json", "-q"}, scratch_.Path());
    EXPECT_EQ(run.status, 0) << run.err;
    std::map<std::string, std::int64_t> ids;
    // Only live files get an identifier here, so for directories, deleted files and missing paths
    // the callers find none and skip the comparison with the walk.
    for (const Json& line : run.JsonLines())
      if (line["type"] == "file" && line["state"] == "live")
        ids[line["path"].get<std::string>()] = line["id"].get<std::int64_t>();
    return ids;
  }

  test::TempDir scratch_;
};

TEST_F(LookupTest, CatByPathGivesWhatTheWalkGivesFromFewerBytes) {
  const std::unique_ptr<WriterDisk> disk = test::WriteDisk(LookupDisk());
  ASSERT_TRUE(disk);
  const std::map<std::string, std::int64_t> ids = Listed(*disk);
  const std::uint64_t imageSize = fs::file_size(disk->image);
  struct Case {
    const char* path;
    int status;
  };
  const Case kCases[] = {
      {"/top.txt", 0}, {"/a/b/c/deep.bin", 0}, {"/d299/f2.txt", 0}, {"/empty.txt", 0},
      {"/a/b", 1},                                                // a directory
      {"/missing", 1}, {"/top.txt/x", 1},      {"/gone.txt", 0},  // a deleted file: the walk finds
                                                                  // it
  };
  for (const Case& c : kCases) {
    const fs::path byPath = scratch_.Path() / "path.log";
    const fs::path byId = scratch_.Path() / "id.log";
    // Both logs are reused by all cases, so old ones are removed first and cannot be counted for a
    // later case.
    fs::remove(byPath);
    fs::remove(byId);
    const ToolRun lookedUp = Cat(*disk, c.path, byPath);
    EXPECT_EQ(lookedUp.status, c.status) << c.path << ": " << lookedUp.err;
    EXPECT_EQ(lookedUp.err.find(kFallBack), std::string::npos) << c.path;
    const auto id = ids.find(c.path);
    // For a directory, a missing path or a deleted file, the status and the absence of the note
    // are all that is checked.
    if (id == ids.end()) continue;
    const ToolRun walked = Cat(*disk, std::to_string(id->second), byId);
    EXPECT_EQ(lookedUp.out, walked.out) << c.path;
    EXPECT_EQ(lookedUp.err, walked.err) << c.path;
    EXPECT_EQ(lookedUp.status, walked.status) << c.path;
    // A live file's path is read from its tables alone.
    EXPECT_LT(BytesRead(byPath, imageSize) * 5, BytesRead(byId, imageSize)) << c.path;
  }
}

TEST_F(LookupTest, DamageOnTheWayFallsBackToTheWalkAndSaysSo) {
  struct Case {
    const char* name;
    std::array<mk::CheckpointDamage, 2> checkpoints;
    const char* brokenDirectory;  // whose table root carries another object id; none: ""
    const char* path;
  };
  // The first case damages one checkpoint of two and leaves the tables alone; the second leaves
  // the checkpoints alone and breaks a table halfway down the path.
  const Case kCases[] = {
      {"a checkpoint refused",
       {mk::CheckpointDamage::kHeader, mk::CheckpointDamage::kNone},
       "",
       "/a/b/c/deep.bin"},
      {"a directory's table refused", {}, "/a/b", "/a/b/c/deep.bin"},
  };
  for (const Case& c : kCases) {
    const std::unique_ptr<WriterDisk> disk = test::WriteDisk(LookupDisk(c.checkpoints));
    ASSERT_TRUE(disk);
    if (*c.brokenDirectory) {
      const mk::ManifestVolume& volume = disk->manifest.volumes.at(0);
      const mk::ManifestItem* directory = mk::FindItem(volume, c.brokenDirectory);
      ASSERT_TRUE(directory) << c.name;
      std::uint64_t root = 0;
      // The manifest ties a directory to its table by object id, and the table gives the root
      // block to be changed.
      for (const mk::ManifestTable& table : volume.tables)
        if (table.object_id == directory->object_id) root = table.root_block;
      std::fstream image(disk->image, std::ios::in | std::ios::out | std::ios::binary);
      // The byte is found as volume start + root block * block size + 24. One changed byte makes
      // the id differ from the one the directory is known by, so the table is refused while the
      // rest of the block stays as written.
      image.seekp(static_cast<std::streamoff>(disk->VolumeByte(0) + root * test::kWriterBlock +
                                              kHeaderObjectIdAt));
      image.put('\x7f');
    }
    const ToolRun lookedUp = Cat(*disk, c.path);
    EXPECT_NE(
        lookedUp.err.find(std::string("refsdig: note: the lookup of ") + c.path + " " + kFallBack),
        std::string::npos)
        << c.name << ": " << lookedUp.err;
    // What follows the note is the walk's answer, as the identifier gets it.
    const std::map<std::string, std::int64_t> ids = Listed(*disk);
    const auto id = ids.find(c.path);
    // With the table of /a/b refused, the walk may have no such path either. Then the tool must
    // say that it was not found.
    if (id == ids.end()) {
      EXPECT_NE(lookedUp.err.find("was not found"), std::string::npos) << c.name;
      continue;
    }
    const ToolRun walked = Cat(*disk, std::to_string(id->second));
    EXPECT_EQ(lookedUp.out, walked.out) << c.name;
    EXPECT_EQ(lookedUp.status, walked.status) << c.name;
    // The error text of the two runs cannot be equal, as the lookup's run has the note as well, so
    // the walk's messages need only be contained in it.
    EXPECT_NE(lookedUp.err.find(walked.err), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace refsdig::host

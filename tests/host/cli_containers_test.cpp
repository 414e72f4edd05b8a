// The same disk as a raw image, split into segments, as EWF made by
// ewfacquire and as VHD/VHDX made by qemu-img lists the same, byte for
// byte; a disk of 4096-byte sectors lists without being told its sector size.
#include <gtest/gtest.h>

#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::RunProgram;
using test::RunTool;
using test::ToolRun;

// An empty path counts as absent, so a test skips itself where the program is missing. The path is
// a compile-time macro, so the file is looked for again when the test runs.
bool Have(const std::string& program) { return !program.empty() && fs::exists(program); }

// One disk is written once for the whole suite and read by each test, while every test gets its
// own scratch_ directory for the containers it makes. Tests must leave the disk as they found it,
// because the next one compares against the same raw image.
class ContainersTest : public ::testing::Test {
 protected:
  // Small enough to copy around, with what each reader must get right: two
  // volumes, nested folders, fragmented and deleted files.
  static mk::DiskDescription SmallDisk() {
    mk::DiskDescription spec;
    spec.seed = 7;
    // The second volume starts at sector 43008, exactly where the first one ends, so a reader that
    // is off by even one sector at the boundary runs into the neighbouring volume.
    for (const std::uint64_t first : {2048u, 2048u + 40960u}) {
      mk::VolumeDescription& volume = spec.volumes.emplace_back();
      volume.first_sector = first;
      volume.sector_count = 40960;  // 20 MiB
      mk::DirectoryDescription& docs = volume.root.directories.emplace_back();
      docs.name = "docs";
      mk::DirectoryDescription& inner = docs.directories.emplace_back();
      inner.name = "inner";
      for (int i = 0; i < 6; ++i) {
        mk::FileDescription file;
        file.name = "file" + std::to_string(i) + ".bin";
        // Sizes run from 30007 to 180007 bytes, and the odd 7 keeps each file from ending on a
        // sector boundary. Fragment counts cycle 1, 2, 3, 1, 2, 3.
        file.size = 30000u * static_cast<unsigned>(i + 1) + 7;
        file.fragments = static_cast<std::uint32_t>(1 + i % 3);
        // This is the 150007-byte file with two fragments. Being even, it goes to inner, so each
        // volume has five live files and one deleted.
        if (i == 4) file.state = mk::ItemState::kDeletedInSlack;
        (i % 2 ? docs : inner).files.push_back(file);
      }
    }
    return spec;
  }
  // The static pointer takes ownership here and TearDownTestSuite deletes it. If the disk could
  // not be written the pointer is null, and SetUp reports that.
  static void SetUpTestSuite() { disk_ = test::WriteDisk(SmallDisk()).release(); }
  static void TearDownTestSuite() {
    delete disk_;
    disk_ = nullptr;
  }
  // A fatal failure in SetUp makes googletest skip the test body, so no test dereferences a null
  // disk_.
  void SetUp() override { ASSERT_TRUE(disk_); }

  // What the raw image lists and one file's bytes; every container must give
  // the same.
  void ExpectSameAsRaw(const std::string& container) {
    for (std::size_t v = 0; v < disk_->manifest.volumes.size(); ++v) {
      // Both runs get the same offset and options: a container is addressed by sectors of the disk
      // it holds, not by positions in its own file.
      const std::vector<std::string> tail = {"-o", disk_->Offset(v), "--format", "json"};
      std::vector<std::string> raw = {"ls", disk_->Image()};
      std::vector<std::string> other = {"ls", container};
      raw.insert(raw.end(), tail.begin(), tail.end());
      other.insert(other.end(), tail.begin(), tail.end());
      const ToolRun expected = RunTool(raw, scratch_.Path());
      const ToolRun got = RunTool(other, scratch_.Path());
      // A fatal assertion leaves only this helper, so a caller that loops over formats goes on to
      // its next one.
      ASSERT_EQ(got.status, 0) << container << ": " << got.err;
      // Without this, two listings that were both empty would compare equal and the test would
      // prove nothing.
      EXPECT_GT(expected.Lines().size(), 1u);
      EXPECT_EQ(got.out, expected.out) << container << " volume " << v;
    }
    const mk::ManifestItem* file = nullptr;
    // There is no break, so the last match wins. Of the files described only the 120007-byte and
    // 180007-byte ones qualify, since the 150007-byte one is deleted. Either is long enough to
    // take many reads of the container.
    for (const mk::ManifestItem& item : disk_->manifest.volumes[0].items)
      if (item.type == mk::ItemType::kFile && item.existence == mk::Existence::kLive &&
          item.size > 100000)
        file = &item;
    ASSERT_TRUE(file);
    const ToolRun raw =
        RunTool({"cat", disk_->Image(), "-o", disk_->Offset(0), file->path}, scratch_.Path());
    const ToolRun other =
        RunTool({"cat", container, "-o", disk_->Offset(0), file->path}, scratch_.Path());
    EXPECT_EQ(other.status, 0) << other.err;
    // The size comes from the writer's manifest, so two runs that failed alike cannot pass as
    // equal. The bytes are compared inside EXPECT_TRUE, which keeps over 100 KB of binary out of a
    // failure message.
    EXPECT_EQ(other.out.size(), file->size);
    EXPECT_TRUE(other.out == raw.out) << container;
  }

  static test::WriterDisk* disk_;
  test::TempDir scratch_;
};

test::WriterDisk* ContainersTest::disk_ = nullptr;

TEST_F(ContainersTest, SplitSegments) {
  const std::string bytes = test::Slurp(disk_->image);
  // Uneven segments, one of them a single byte.
  const std::size_t third = bytes.size() / 3;
  ASSERT_GT(third, 2u);
  // For an image of 30,000,000 bytes the cuts give segments of 10,000,000, 1, 10,012,344 and
  // 9,987,655 bytes. The cuts ignore sector boundaries, so some sectors have to be put together
  // from two or even three segments. The image must be large enough for the last cut to stay below
  // its end.
  const std::vector<std::size_t> cuts = {0, third, third + 1, 2 * third + 12345, bytes.size()};
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    // Names run from disk.001 to disk.004; the fixed "00" fits at most nine segments. Each stream
    // closes at the end of its pass, so all segments are complete before the tool reads them.
    std::ofstream segment(scratch_ / ("disk.00" + std::to_string(i + 1)), std::ios::binary);
    segment.write(bytes.data() + cuts[i], static_cast<std::streamsize>(cuts[i + 1] - cuts[i]));
  }
  // Only the first segment is named; the tool has to find the other three beside it.
  ExpectSameAsRaw((scratch_ / "disk.001").string());
}

TEST_F(ContainersTest, EwfFromEwfacquire) {
  if (!Have(EWFACQUIRE_PATH)) GTEST_SKIP() << "ewfacquire (Debian's ewf-tools) is not installed";
  // Segments of 1 MiB: the set spans many files that libewf finds from the first.
  const ToolRun made = RunProgram(
      EWFACQUIRE_PATH,
      {"-u", "-q", "-c", "fast", "-S", "1MiB", "-t", (scratch_ / "disk").string(), disk_->Image()},
      scratch_.Path());
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  // A second segment shows that the image really was split. With a single file the test would pass
  // without trying the search for further segments.
  ASSERT_TRUE(fs::exists(scratch_ / "disk.E02"));
  ExpectSameAsRaw((scratch_ / "disk.E01").string());
}

// Known by its signature: an EWF file under another name is still read.
TEST_F(ContainersTest, EwfWithoutItsUsualExtension) {
  if (!Have(EWFACQUIRE_PATH)) GTEST_SKIP() << "ewfacquire (Debian's ewf-tools) is not installed";
  const ToolRun made =
      RunProgram(EWFACQUIRE_PATH,
                 {"-u", "-q", "-c", "fast", "-t", (scratch_ / "whole").string(), disk_->Image()},
                 scratch_.Path());
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  // Here the image must fit in one segment, because the rename below moves one file only and a
  // second segment would stay behind under its old name.
  ASSERT_FALSE(fs::exists(scratch_ / "whole.E02"));
  fs::rename(scratch_ / "whole.E01", scratch_ / "evidence.img");
  ExpectSameAsRaw((scratch_ / "evidence.img").string());
}

TEST_F(ContainersTest, VhdxAndVhdFromQemuImg) {
  if (!Have(QEMU_IMG_PATH)) GTEST_SKIP() << "qemu-img (Debian's qemu-utils) is not installed";
  // qemu-img calls the VHD format "vpc", so that file ends in .vpc rather than the usual .vhd.
  for (const char* format : {"vhdx", "vpc"}) {
    const fs::path target = scratch_ / (std::string("disk.") + format);
    const ToolRun made = RunProgram(
        QEMU_IMG_PATH, {"convert", "-f", "raw", "-O", format, disk_->Image(), target.string()},
        scratch_.Path());
    ASSERT_EQ(made.status, 0) << made.err;
    ExpectSameAsRaw(target.string());
  }
}

TEST(LargeSectors, AVolumeOf4096ByteSectorsListsWithoutBeingToldTheirSize) {
  mk::DiskDescription spec;
  spec.sector_size = 4096;
  mk::VolumeDescription& volume = spec.volumes.emplace_back();
  // 256 sectors of 4096 bytes are 1,048,576 bytes, the same place as 2048 sectors of 512 bytes.
  // The two -o forms below rely on this.
  volume.first_sector = 256;  // 1 MiB
  volume.sector_count = 64 * 1024 * 1024 / 4096;
  mk::DirectoryDescription& dir = volume.root.directories.emplace_back();
  dir.name = "docs";
  mk::FileDescription file;
  file.name = "a.bin";
  file.size = 70000;
  dir.files.push_back(file);
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(spec);
  ASSERT_TRUE(disk);
  const mk::ManifestItem* item = mk::FindItem(disk->manifest.volumes[0], "/docs/a.bin");
  ASSERT_TRUE(item);
  // -o counts 512-byte sectors unless -b says otherwise.
  for (const std::vector<std::string>& where :
       {std::vector<std::string>{"-o", "2048"},
        std::vector<std::string>{"-b", "4096", "-o", "256"}}) {
    std::vector<std::string> args = {"ls", disk->Image(), "--format", "json"};
    args.insert(args.end(), where.begin(), where.end());
    const ToolRun run = RunTool(args, disk->dir.Path());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<nlohmann::json> lines = run.JsonLines();
    ASSERT_EQ(lines.size(), 4u) << run.out;  // the partition, two entries, the summary
    EXPECT_EQ(lines[0]["bytes_per_sector"], 4096);
    // The first sector is given in the volume's own 4096-byte sectors, so it is 256 even when -o
    // said 2048.
    EXPECT_EQ(lines[0]["first_sector"], 256);
    EXPECT_EQ(lines[0]["sectors_per_block"], 4);
    EXPECT_EQ(lines[2]["path"], "/docs/a.bin");
    // An offset in the image is the volume's start plus the block number times the block size, 4 *
    // 4096 = 16384. A run at block 10 would lie at 1,048,576 + 163,840 = 1,212,416. Taking sectors
    // for 512 bytes anywhere on the way would give another number.
    EXPECT_EQ(lines[2]["byte_runs"][0]["img_offset"],
              256 * 4096 + item->runs[0].first_block * 16384);
  }
  const ToolRun cat =
      RunTool({"cat", disk->Image(), "-o", "2048", "/docs/a.bin"}, disk->dir.Path());
  EXPECT_EQ(cat.status, 0) << cat.err;
  // 70000 bytes need five blocks of 16384, which hold 81920, so cat must cut the output at the
  // file's size and not at the end of its last block.
  EXPECT_EQ(cat.out.size(), 70000u);
}

}  // namespace
}  // namespace refsdig::host

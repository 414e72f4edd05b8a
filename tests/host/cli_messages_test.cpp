// Messages that name the problem, not a status code: what lies where the
// user pointed the tool, an image cut short, an offset past its end, a
// volume whose metadata cannot be walked, a partition number that cannot
// be, a scan that finds nothing.
#include <gtest/gtest.h>

#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::RunTool;
using test::ToolRun;

// 64 KiB of zeros with `put` applied: the first sectors of some other disk.
fs::path SmallImage(const test::TempDir& dir, const std::string& name,
                    void (*put)(std::vector<std::uint8_t>&)) {
  std::vector<std::uint8_t> bytes(64 * 1024, 0);
  put(bytes);
  const fs::path path = dir / name;
  test::WriteFile(path, bytes);
  return path;
}

void PutText(std::vector<std::uint8_t>& bytes, std::size_t at, const std::string& text) {
  std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

void PutBootSignature(std::vector<std::uint8_t>& bytes) {
  bytes[510] = 0x55;
  bytes[511] = 0xAA;
}

TEST(Messages, WhatTheFirstSectorHoldsWhenItIsNoReFSVolume) {
  struct Case {
    const char* name;
    void (*put)(std::vector<std::uint8_t>&);
    const char* says;
  };
  const Case cases[] = {
      {"mbr",
       [](std::vector<std::uint8_t>& b) {
         PutBootSignature(b);
         b[450] = 0x07;
       },
       // Pointed at a whole disk: the advice to scan it.
       "an MBR partition table, no ReFS boot sector; `refsdig scan` finds"},
      {"gpt",
       [](std::vector<std::uint8_t>& b) {
         PutBootSignature(b);
         b[450] = 0xEE;
         PutText(b, 512, "EFI PART");
       },
       "a GPT partition table"},
      {"ntfs",
       [](std::vector<std::uint8_t>& b) {
         PutBootSignature(b);
         PutText(b, 3, "NTFS    ");
       },
       "an NTFS boot sector"},
      {"fat",
       [](std::vector<std::uint8_t>& b) {
         PutBootSignature(b);
         PutText(b, 82, "FAT32   ");
       },
       "a FAT boot sector"},
      {"ext",
       [](std::vector<std::uint8_t>& b) {
         b[1024 + 56] = 0x53;
         b[1024 + 57] = 0xEF;
       },
       "an ext2/3/4 file system"},
      {"zeros", [](std::vector<std::uint8_t>&) {}, "only zeros"},
      {"other", [](std::vector<std::uint8_t>& b) { PutText(b, 0, "hello"); },
       "nothing this tool knows"},
      {"refs with 4 KiB clusters",
       [](std::vector<std::uint8_t>& b) {
         PutText(b, 3, "ReFS");
         PutText(b, 16, "FSRS");
         b[20] = 0x00;
         b[21] = 0x02;  // length 512
         b[24] = 0x80;  // sectors
         b[33] = 0x02;  // 512 bytes per sector
         b[36] = 8;     // 8 sectors per cluster: 4 KiB
       },
       "clusters of 4096 bytes"},
      // Accepted as a boot sector, but its sectors hold no metadata block.
      {"refs with 32 KiB sectors",
       [](std::vector<std::uint8_t>& b) {
         PutText(b, 3, "ReFS");
         PutText(b, 16, "FSRS");
         b[21] = 0x02;  // length 512
         b[24] = 0x80;  // sectors
         b[33] = 0x80;  // 32768 bytes per sector
         b[36] = 2;     // 2 sectors per cluster: 64 KiB
       },
       "its ReFS boot sector is refused: sectors of 32768 bytes hold no whole metadata block"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    const fs::path image = SmallImage(dir, std::string(c.name) + ".img", c.put);
    // At an offset, so that what a partition table says does not come first.
    const ToolRun ls = RunTool({"ls", image.string(), "-o", "0"}, dir.Path());
    EXPECT_EQ(ls.status, 1) << c.name;
    EXPECT_NE(ls.err.find(c.says), std::string::npos) << c.name << ": " << ls.err;
    EXPECT_EQ(ls.err.find("status 0x"), std::string::npos) << c.name << ": " << ls.err;
    // Without the offset the same, but where a table comes first.
    const ToolRun whole = RunTool({"ls", image.string()}, dir.Path());
    EXPECT_EQ(whole.status, 1) << c.name;
    if (std::string_view(c.name) != "mbr" && std::string_view(c.name) != "gpt") {
      EXPECT_EQ(whole.err, ls.err) << c.name;
    }
  }
}

// `info` and `ls` say alike what an image without a ReFS volume holds, with
// an offset and without: another file system's boot sector (whose signature
// is an MBR's), an empty image, a partition table with no ReFS volume.
TEST(Messages, InfoAndListDescribeAForeignImageAlike) {
  struct Case {
    const char* name;
    std::size_t size;
    void (*put)(std::vector<std::uint8_t>&);
    const char* says;
  };
  const Case cases[] = {
      {"ntfs", 64 * 1024,
       [](std::vector<std::uint8_t>& b) {
         PutBootSignature(b);
         PutText(b, 3, "NTFS    ");
       },
       "no ReFS volume at byte 0: it holds an NTFS boot sector"},
      {"fat", 64 * 1024,
       [](std::vector<std::uint8_t>& b) {
         PutBootSignature(b);
         PutText(b, 54, "FAT16   ");
       },
       "no ReFS volume at byte 0: it holds a FAT boot sector"},
      {"exfat", 64 * 1024,
       [](std::vector<std::uint8_t>& b) {
         PutBootSignature(b);
         PutText(b, 3, "EXFAT   ");
       },
       "no ReFS volume at byte 0: it holds an exFAT boot sector"},
      {"empty", 0, [](std::vector<std::uint8_t>&) {}, "no ReFS volume at byte 0: it holds nothing"},
      {"an MBR of one NTFS entry", 64 * 1024,
       [](std::vector<std::uint8_t>& b) {
         PutBootSignature(b);
         b[446 + 4] = 0x07;
         b[446 + 8] = 64;   // first sector
         b[446 + 12] = 16;  // sectors
       },
       "an MBR of 1 entry, none of which holds a ReFS volume"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes(c.size, 0);
    c.put(bytes);
    const fs::path image = dir / (std::string(c.name) + ".img");
    test::WriteFile(image, bytes);
    for (const std::vector<std::string>& where :
         {std::vector<std::string>{}, std::vector<std::string>{"-o", "0"}}) {
      std::vector<std::string> info = {"info", image.string()};
      std::vector<std::string> ls = {"ls", image.string()};
      info.insert(info.end(), where.begin(), where.end());
      ls.insert(ls.end(), where.begin(), where.end());
      const ToolRun infoRun = RunTool(info, dir.Path());
      const ToolRun lsRun = RunTool(ls, dir.Path());
      EXPECT_EQ(infoRun.status, 1) << c.name;
      EXPECT_EQ(lsRun.status, 1) << c.name;
      EXPECT_EQ(infoRun.err, lsRun.err) << c.name;
      // Where the image was pointed at as a whole, what it is.
      if (where.empty()) {
        EXPECT_NE(lsRun.err.find(c.says), std::string::npos) << c.name << ": " << lsRun.err;
      }
    }
  }
}

TEST(Messages, NameTheProblemAndFail) {
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::DemoPreset());
  ASSERT_TRUE(disk);
  // The image cut a few blocks past the superblock: the checkpoints lie beyond.
  const std::unique_ptr<test::WriterDisk> cut = test::WriteDisk(mk::DemoPreset());
  ASSERT_TRUE(cut);
  fs::resize_file(cut->image, cut->VolumeByte(0) + 32 * test::kWriterBlock);
  // Both checkpoints unusable: nothing leads to the directories.
  mk::DiskDescription noCheckpoints;
  mk::VolumeDescription& volume = noCheckpoints.volumes.emplace_back();
  volume.first_sector = 2048;
  volume.sector_count = 65536;
  volume.checkpoint_damage = {mk::CheckpointDamage::kRandom, mk::CheckpointDamage::kRandom};
  volume.root.files.push_back({.name = "a.txt", .size = 10});
  const std::unique_ptr<test::WriterDisk> walkless = test::WriteDisk(noCheckpoints);
  ASSERT_TRUE(walkless);
  const fs::path zeros = disk->dir / "zeros.img";
  test::WriteFile(zeros, std::vector<std::uint8_t>(1 << 20, 0));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"a cut image", {"ls", cut->Image(), "-o", "2048"}, 1, "the image ends at byte"},
      {"an offset past the end",
       {"ls", disk->Image(), "-o", "999999999"},
       1,
       "past the end of the image ("},
      {"a whole disk without a partition table",
       {"ls", disk->Image()},
       1,
       "only zeros, no ReFS boot sector; `refsdig scan` finds the volumes of a whole disk"},
      {"an offset given in bytes",
       {"ls", disk->Image(), "-o", "1048576"},
       1,
       "a ReFS volume begins at byte 1048576: -o 2048"},
      {"info past the end",
       {"info", disk->Image(), "-o", "999999999"},
       1,
       "past the end of the image ("},
      {"no checkpoint leads anywhere", {"ls", walkless->Image(), "-o", "2048"}, 1, "--complete"},
      {"partition 0",
       {"ls", disk->Image(), "--complete", "--partition", "0"},
       2,
       "numbered from 1"},
      {"a scan that finds nothing", {"scan", zeros.string()}, 1, "no ReFS partition"},
      {"a complete listing that finds nothing",
       {"ls", zeros.string(), "--complete", "--format", "json"},
       1,
       "no ReFS partition"},
      {"a complete recovery that finds nothing",
       {"recover", zeros.string(), "out-of-nothing", "--complete"},
       1,
       "no ReFS partition"},
      {"a complete stat that finds nothing",
       {"stat", zeros.string(), "--complete", "/readme.txt"},
       1,
       "no ReFS partition"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool(c.args, disk->dir.Path());
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
    EXPECT_LT(run.err.size(), 400u) << c.name << ": " << run.err;
  }
}

}  // namespace
}  // namespace refsdig::host

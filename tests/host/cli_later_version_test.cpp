// 3.x volumes, whose files this build lists but does not read yet, through
// the program on writer disks: `info` names the version, says it is not
// read and gives the geometry of its boot sector; `ls` lists the live tree
// with names and sizes and says that no data is read; the commands that
// read files refuse with the version rather than calling the volume
// damaged. One version of each layout group, both cluster sizes, bare and
// on MBR and GPT disks.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"

namespace refsdig::host {
namespace {

namespace mk = refsdig::mkimage;
using test::RunTool;
using test::ToolRun;

struct Case {
  std::uint8_t minor;
  std::uint32_t clusterBytes;
  mk::PartitionTable table;
};

mk::DiskDescription LaterVolume(const Case& c) {
  mk::DiskDescription spec;
  spec.partition_table = c.table;
  mk::VolumeDescription& volume = spec.volumes.emplace_back();
  volume.first_sector = c.table == mk::PartitionTable::kNone ? 0 : 2048;
  volume.sector_count = (256u << 20) / 512;
  volume.major_version = 3;
  volume.minor_version = c.minor;
  volume.cluster_bytes = c.clusterBytes;
  volume.root.files.push_back({.name = "a.txt", .size = 300});
  mk::DirectoryDescription sub;
  sub.name = "sub";
  sub.files.push_back({.name = "b.bin", .size = 70000});
  volume.root.directories.push_back(sub);
  return spec;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(LaterVersion, InfoNamesItLsListsItAndTheCommandsThatReadDataRefuseIt) {
  const Case cases[] = {
      {4, 4096, mk::PartitionTable::kNone}, {4, 65536, mk::PartitionTable::kNone},
      {7, 4096, mk::PartitionTable::kNone}, {7, 65536, mk::PartitionTable::kMbr},
      {12, 4096, mk::PartitionTable::kGpt}, {12, 65536, mk::PartitionTable::kNone},
      {14, 4096, mk::PartitionTable::kMbr}, {14, 65536, mk::PartitionTable::kGpt},
  };
  for (const Case& c : cases) {
    const std::string version = fmt::format("3.{}", c.minor);
    SCOPED_TRACE(fmt::format("ReFS {}, clusters of {}, {}", version, c.clusterBytes,
                             mk::PartitionTableName(c.table)));
    const auto disk = test::WriteDisk(LaterVolume(c));
    ASSERT_TRUE(disk);
    const std::uint64_t byte = disk->VolumeByte(0);

    const ToolRun info = RunTool({"info", disk->Image()}, disk->dir.Path());
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.err, "");
    EXPECT_TRUE(Has(info.out, "File system     ReFS " + version + " (not read by this version"))
        << info.out;
    EXPECT_TRUE(Has(info.out, fmt::format("Volume at byte  {}\n", byte))) << info.out;
    EXPECT_TRUE(Has(info.out, fmt::format("({} KiB clusters)", c.clusterBytes / 1024))) << info.out;
    EXPECT_TRUE(Has(info.out, fmt::format("Containers      64.0 MiB each ({} clusters), 4 on",
                                          (64u << 20) / c.clusterBytes)))
        << info.out;
    const std::uint32_t page = std::max(16384u, c.clusterBytes);
    EXPECT_TRUE(Has(info.out, fmt::format("Metadata pages  {}.0 KiB, {} cluster", page / 1024,
                                          page / c.clusterBytes)))
        << info.out;
    EXPECT_TRUE(Has(info.out, fmt::format("Superblock      cluster 30, volume sector {}\n",
                                          30 * c.clusterBytes / 512)))
        << info.out;
    if (c.table != mk::PartitionTable::kNone) {
      EXPECT_TRUE(Has(info.out, "  ReFS " + version)) << "the table's contents column";
      EXPECT_TRUE(Has(info.out, "Partition       1\n")) << info.out;
    }

    const ToolRun ls = RunTool({"ls", disk->Image(), "-r", "-p", "-l"}, disk->dir.Path());
    EXPECT_EQ(ls.status, 0) << ls.err;
    for (const char* line : {"d/d ", "\tsub\t", "\ta.txt\t", "\tsub/b.bin\t"})
      EXPECT_TRUE(Has(ls.out, line)) << ls.out;
    EXPECT_TRUE(Has(ls.out, "\t300\t----A\tlive\n")) << ls.out;
    EXPECT_TRUE(Has(ls.out, "\t70000\t----A\tlive\n")) << ls.out;
    EXPECT_TRUE(Has(ls.err, "ReFS " + version + ": its live directories and files are listed"))
        << ls.err;
    const std::vector<std::vector<std::string>> commands = {
        {"stat", disk->Image(), "/a.txt"},
        {"cat", disk->Image(), "/sub/b.bin"},
        {"recover", disk->Image(), (disk->dir / "out").string()},
    };
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(args.front());
      const ToolRun run = RunTool(args, disk->dir.Path());
      EXPECT_NE(run.status, 0);
      EXPECT_TRUE(Has(run.err, fmt::format("the volume at byte {} is ReFS {}: this version of "
                                           "refsdig lists and recovers the files of ReFS 1.x",
                                           byte, version)))
          << run.err;
      for (const char* misnamed : {"damaged", "refused", "no ReFS volume"})
        EXPECT_FALSE(Has(run.err, misnamed)) << run.err;
    }
  }
}

// The container size comes from the disk: one that is no whole number of
// clusters is shown as found, never divided by.
TEST(LaterVersion, InfoShowsAContainerSizeOfNoWholeClustersAsFound) {
  const auto disk = test::WriteDisk(LaterVolume({14, 4096, mk::PartitionTable::kNone}));
  ASSERT_TRUE(disk);
  for (const std::uint64_t containerBytes : {std::uint64_t{0}, std::uint64_t{1000}}) {
    SCOPED_TRACE(containerBytes);
    {
      std::fstream image(disk->image, std::ios::in | std::ios::out | std::ios::binary);
      image.seekp(64);
      image.write(reinterpret_cast<const char*>(&containerBytes), sizeof containerBytes);
      ASSERT_TRUE(image.good());
    }
    const ToolRun info = RunTool({"info", disk->Image()}, disk->dir.Path());
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(Has(
        info.out,
        fmt::format(
            "Containers      {} bytes each (at byte 64): no positive whole number of clusters\n",
            containerBytes)))
        << info.out;
  }
}

}  // namespace
}  // namespace refsdig::host

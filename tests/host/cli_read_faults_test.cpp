// The tool on a failing disk: sectors of the writer's demo disk made to fail
// to read, as bad sectors do. The searches go on past them, say them, and
// lose no more than what the sectors hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "tests/host/recovered_list.h"
#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"
#include "tools/presets.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::ToolRun;

constexpr std::uint64_t kSector = 512;

std::vector<std::string> FailSector(std::uint64_t at) {
  return {"--fail-reads", fmt::format("{}:{}", at, kSector)};
}

nlohmann::json DamageLine(const ToolRun& run) {
  for (const nlohmann::json& line : run.JsonLines())
    if (line["type"] == "damage") return line;
  return {};
}

std::vector<nlohmann::json> PartitionLines(const ToolRun& run) {
  std::vector<nlohmann::json> partitions;
  for (const nlohmann::json& line : run.JsonLines())
    if (line["type"] == "partition") partitions.push_back(line);
  return partitions;
}

// A bad sector that holds nothing of any volume (the empty first MiB) used
// to cost the whole feed it lay in, and the volume that begins in it.
TEST(ReadFaults, TheCompleteSearchGoesOnPastABadSector) {
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::DemoPreset(1));
  ASSERT_TRUE(disk);
  const std::vector<std::string> ls = {"ls",   disk->Image(), "--complete", "--format",
                                       "json", "--damage",    "-q"};
  const ToolRun clean = test::RunTool(ls, disk->dir.Path());
  ASSERT_EQ(PartitionLines(clean).size(), 2u) << clean.err;
  struct Case {
    const char* name;
    std::uint64_t at;  // the bad sector's image byte
  };
  const Case kCases[] = {
      {"in the empty first MiB", 8 * kSector},
      {"8 MiB into the first volume", disk->VolumeByte(0) + (8 << 20)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = test::RunWithSeams(FailSector(c.at), ls, disk->dir.Path());
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(PartitionLines(run), PartitionLines(clean));
    const ToolRun scan =
        test::RunWithSeams(FailSector(c.at), {"scan", disk->Image(), "-q"}, disk->dir.Path());
    EXPECT_EQ(scan.status, 3) << scan.err;
    EXPECT_EQ(run.Lines().size(), clean.Lines().size());
    const nlohmann::json damage = DamageLine(run);
    EXPECT_EQ(damage["unreadable"], nlohmann::json::array({{c.at, kSector}})) << damage;
    EXPECT_NE(run.err.find(fmt::format(
                  "1 range of the image could not be read and was searched as zeros: 512 bytes "
                  "at byte {}",
                  c.at)),
              std::string::npos)
        << run.err;
  }
}

// A volume whose boot sector cannot be read: the quick search at its offset
// cannot place it and points to the complete search, which finds it from
// its blocks and the copy of its boot sector in its last sector, with its
// label, and tells its items live or deleted by a walk that reads the copy.
TEST(ReadFaults, ALostBootSectorIsReadFromItsCopy) {
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::DemoPreset(1));
  ASSERT_TRUE(disk);
  const std::vector<std::string> seams = FailSector(disk->VolumeByte(0));
  const ToolRun quick =
      test::RunWithSeams(seams, {"ls", disk->Image(), "-o", disk->Offset(0)}, disk->dir.Path());
  EXPECT_EQ(quick.status, 1);
  EXPECT_NE(quick.err.find("its first sector could not be read, and the complete search "
                           "(--complete) finds such a volume"),
            std::string::npos)
      << quick.err;
  const std::vector<std::string> ls = {"ls", disk->Image(), "--complete", "--format", "json", "-q"};
  const ToolRun clean = test::RunTool(ls, disk->dir.Path());
  const ToolRun run = test::RunWithSeams(seams, ls, disk->dir.Path());
  EXPECT_EQ(run.status, 3) << run.err;
  const std::vector<nlohmann::json> partitions = PartitionLines(run);
  ASSERT_EQ(partitions.size(), 2u);
  EXPECT_EQ(partitions, PartitionLines(clean));
  std::map<std::string, std::string> states;
  for (const nlohmann::json& line : clean.JsonLines())
    if (line["type"] == "file" && line["partition"] == 1) states[line["path"]] = line["state"];
  std::size_t same = 0;
  for (const nlohmann::json& line : run.JsonLines())
    if (line["type"] == "file" && line["partition"] == 1)
      same += states.count(line["path"]) && states[line["path"]] == line["state"];
  EXPECT_EQ(same, states.size()) << run.err;
}

// What ddrescuelog lists of a mapfile: the '-' blocks in sectors of 512
// bytes, one a line; none when ddrescuelog is not on the machine.
std::optional<std::vector<std::uint64_t>> DdrescuelogBadSectors(const fs::path& mapfile,
                                                                const fs::path& scratch) {
  if (std::system("command -v ddrescuelog >/dev/null 2>&1") != 0) return std::nullopt;
  const ToolRun run = test::RunProgram(
      "/bin/sh", {"-c", "ddrescuelog -b 512 -l- \"$0\"", mapfile.string()}, scratch);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::uint64_t> sectors;
  for (const std::string& line : run.Lines()) sectors.push_back(std::stoull(line));
  return sectors;
}

std::vector<std::uint64_t> SectorsOf(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  std::vector<std::uint64_t> sectors;
  for (const auto& [at, length] : ranges)
    for (std::uint64_t s = at / kSector; s < (at + length + kSector - 1) / kSector; ++s)
      sectors.push_back(s);
  return sectors;
}

// The bad ranges a run met, in the searches and in the copy, come out as a
// ddrescue mapfile beside the recovery, and where --write-mapfile says.
TEST(ReadFaults, TheRangesARunCouldNotReadAreWrittenAsAMapfile) {
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::DemoPreset(1));
  ASSERT_TRUE(disk);
  const mk::ManifestVolume& volume = disk->manifest.volumes[0];
  const mk::ManifestItem* file = mk::FindItem(volume, "/Documents/Résumé.pdf");
  ASSERT_TRUE(file && !file->runs.empty());
  const std::uint64_t inFile = disk->VolumeByte(0) + file->runs[0].first_block * 16384 + 4096;
  const std::uint64_t inGap = 16 * kSector;
  std::vector<std::string> seams = FailSector(inGap);
  const std::vector<std::string> second = FailSector(inFile);
  seams.insert(seams.end(), second.begin(), second.end());

  const fs::path out = disk->dir / "out";
  const fs::path asked = disk->dir / "asked.mapfile";
  const ToolRun recover = test::RunWithSeams(seams,
                                             {"recover", disk->Image(), out.string(), "--complete",
                                              "-q", "--write-mapfile", asked.string()},
                                             disk->dir.Path());
  EXPECT_EQ(recover.status, 3) << recover.err;
  const fs::path beside = out / "unreadable.mapfile";
  ASSERT_TRUE(fs::exists(beside)) << recover.err;
  EXPECT_NE(recover.err.find(beside.string()), std::string::npos) << recover.err;
  const std::string text = test::Slurp(beside);
  EXPECT_EQ(text.rfind("# Mapfile. Created by refsdig version ", 0), 0u) << text;
  EXPECT_NE(text.find("\n# current_pos  current_status  current_pass\n0x00000000     +  "),
            std::string::npos)
      << text;
  // The run read the whole image, so every byte is '+' but the two sectors.
  EXPECT_EQ(text.find("  ?\n"), std::string::npos) << text;
  EXPECT_EQ(test::Slurp(asked), text);
  const std::optional<std::vector<std::uint64_t>> listed =
      DdrescuelogBadSectors(beside, disk->dir.Path());
  if (!listed) GTEST_SKIP() << "ddrescuelog is not installed (Debian package gddrescue)";
  EXPECT_EQ(*listed, SectorsOf({{inGap, kSector}, {inFile, kSector}}));

  // A run that met nothing unreadable leaves no map beside its recovery,
  // and one asked for marks what it never read as never tried.
  const fs::path clean = disk->dir / "clean";
  const fs::path quick = disk->dir / "quick.mapfile";
  const ToolRun whole = test::RunTool({"recover", disk->Image(), clean.string(), "-o",
                                       disk->Offset(0), "-q", "--write-mapfile", quick.string()},
                                      disk->dir.Path());
  EXPECT_FALSE(fs::exists(clean / "unreadable.mapfile"));
  // The quick search reads little beyond the partition table and the
  // volume's metadata: most of the image stays never tried.
  EXPECT_NE(test::Slurp(quick).find("  ?\n"), std::string::npos);
  EXPECT_EQ(DdrescuelogBadSectors(quick, disk->dir.Path()), std::vector<std::uint64_t>{});
}

// A mapfile of a rescue's image as ddrescue writes one: '+' but for the
// ranges given as '-', over `size` bytes.
std::string RescueMapfile(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bad,
                          std::uint64_t size) {
  std::string text =
      "# Mapfile. Created by GNU ddrescue version 1.27\n# current_pos  current_status  "
      "current_pass\n0x00000000     +               1\n#      pos        size  status\n";
  std::uint64_t at = 0;
  for (const auto& [offset, length] : bad) {
    if (offset > at) text += fmt::format("0x{:08X}  0x{:08X}  +\n", at, offset - at);
    text += fmt::format("0x{:08X}  0x{:08X}  -\n", offset, length);
    at = offset + length;
  }
  if (size > at) text += fmt::format("0x{:08X}  0x{:08X}  +\n", at, size - at);
  return text;
}

void WriteText(const fs::path& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  std::fclose(f);
}

// An image a rescue made holds zeros (or its fill) where the disk failed;
// with its mapfile those bytes are unreadable, as they were on the disk,
// and every layer says so.
TEST(ReadFaults, AMapfilesUnrescuedBlocksAreUnreadable) {
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::DemoPreset(1));
  ASSERT_TRUE(disk);
  const mk::ManifestVolume& volume = disk->manifest.volumes[0];
  const mk::ManifestItem* file = mk::FindItem(volume, "/Documents/Résumé.pdf");
  ASSERT_TRUE(file && !file->runs.empty());
  constexpr std::uint64_t kInto = 8192;
  const std::uint64_t bad = disk->VolumeByte(0) + file->runs[0].first_block * 16384 + kInto;
  const fs::path mapfile = disk->dir / "rescue.mapfile";
  WriteText(mapfile, RescueMapfile({{bad, kSector}}, disk->manifest.image_bytes));

  const fs::path out = disk->dir / "out";
  const ToolRun run = test::RunTool({"recover", disk->Image(), out.string(), "-o", disk->Offset(0),
                                     "-q", "--mapfile", mapfile.string()},
                                    disk->dir.Path());
  EXPECT_EQ(run.status, 3) << run.err;
  const test::RecoveredList list = test::ReadRecoveredList(out);
  const auto line = std::find_if(list.files.begin(), list.files.end(), [](const auto& entry) {
    return entry["path"] == "/Documents/Résumé.pdf";
  });
  ASSERT_NE(line, list.files.end());
  EXPECT_EQ((*line)["status"], "partly unreadable");
  EXPECT_EQ((*line)["unreadable"], nlohmann::json::array({{kInto, kSector}}));
  if (const auto listed = DdrescuelogBadSectors(out / "unreadable.mapfile", disk->dir.Path())) {
    EXPECT_EQ(*listed, SectorsOf({{bad, kSector}}));
  }

  // Hostile mapfiles are refused before anything is read, with the line.
  struct Case {
    const char* name;
    std::string text;
    const char* said;
  };
  const std::string head = "0 +\n";
  const Case kCases[] = {
      {"a gap", head + "0 512 +\n1024 512 +\n", "line 3: a block at 1024"},
      {"an overlap", head + "0 512 +\n100 512 +\n", "line 3: a block at 100"},
      {"a size past 64 bits", head + "0 99999999999999999999 +\n", "line 2: a position or size"},
      {"no status line", "# nothing\n", "it has no status line"},
  };
  for (const Case& c : kCases) {
    WriteText(mapfile, c.text);
    const ToolRun refused =
        test::RunTool({"ls", disk->Image(), "-o", disk->Offset(0), "--mapfile", mapfile.string()},
                      disk->dir.Path());
    EXPECT_EQ(refused.status, 1) << c.name;
    EXPECT_TRUE(refused.out.empty()) << c.name;
    EXPECT_NE(refused.err.find(c.said), std::string::npos) << c.name << ": " << refused.err;
  }
}

struct Recovered {
  std::string sha256;
  std::string status;
  nlohmann::json unreadable;
};

// What a recovery wrote, by partition and path.
std::map<std::pair<int, std::string>, Recovered> RecoveredFiles(const fs::path& out) {
  std::map<std::pair<int, std::string>, Recovered> files;
  for (const nlohmann::json& line : test::ReadRecoveredList(out).files)
    files[{line["partition"].get<int>(), line["path"].get<std::string>()}] = {
        line["sha256"], line["status"], line.value("unreadable", nlohmann::json())};
  return files;
}

// One unreadable sector over every kind of structure of the demo disk costs
// at most the items whose bytes it holds: the quick search where it can
// recover, the complete search where only it can (the quick search needs
// the superblock and the object table, and a lost boot sector's copy lies
// where only a search that knows the volume's size finds it).
TEST(ReadFaults, OneBadSectorCostsAtMostTheItemsItHolds) {
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::DemoPreset(1));
  ASSERT_TRUE(disk);
  const mk::ManifestVolume& volume = disk->manifest.volumes[0];
  constexpr std::uint64_t kBlock = 16384;
  const std::uint64_t base = disk->VolumeByte(0);
  const auto multiBlock =
      std::find_if(volume.tables.begin(), volume.tables.end(),
                   [](const mk::ManifestTable& t) { return t.blocks.size() > 2; });
  ASSERT_NE(multiBlock, volume.tables.end());
  const mk::ManifestItem* file = mk::FindItem(volume, "/Documents/Résumé.pdf");
  ASSERT_TRUE(file && !file->runs.empty());
  constexpr std::uint64_t kIntoFile = 3 * kSector;
  const std::uint64_t fileByte = base + file->runs[0].first_block * kBlock + kIntoFile;

  enum class Path { kQuick, kComplete };
  struct Case {
    const char* name;
    std::uint64_t at;
    Path path;
    std::uint64_t block;  // the metadata block the sector lies in, whose entries may go
  };
  const std::uint64_t leaf = multiBlock->blocks[2];
  const Case kCases[] = {
      {"boot sector", base, Path::kComplete, 0},
      {"superblock", base + volume.superblock_block * kBlock, Path::kComplete, 0},
      {"checkpoint", base + volume.checkpoint_blocks[0] * kBlock, Path::kQuick, 0},
      {"object table", base + volume.object_table_block * kBlock, Path::kComplete, 0},
      {"a directory's index block", base + multiBlock->root_block * kBlock, Path::kComplete, 0},
      {"a directory's leaf block", base + leaf * kBlock + kSector, Path::kQuick, leaf},
      {"file data", fileByte, Path::kQuick, 0},
  };
  std::map<Path, std::map<std::pair<int, std::string>, Recovered>> clean;
  const auto recover = [&](Path path, const std::vector<std::string>& seams, const fs::path& out) {
    std::vector<std::string> args = {"recover", disk->Image(), out.string(), "-q"};
    if (path == Path::kQuick)
      args.insert(args.end(), {"-o", disk->Offset(0)});
    else
      args.push_back("--complete");
    return test::RunWithSeams(seams, args, disk->dir.Path());
  };
  for (const Path path : {Path::kQuick, Path::kComplete}) {
    const fs::path out = disk->dir / (path == Path::kQuick ? "clean-quick" : "clean-complete");
    recover(path, {"--fail-reads", "0:0"}, out);
    clean[path] = RecoveredFiles(out);
    ASSERT_GT(clean[path].size(), 60u);
  }
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The items whose entries lie in the block, and what lies below those
    // of them that are directories (their paths go with them).
    std::set<std::string> held;
    for (const mk::ManifestItem& item : volume.items)
      if (std::find(item.entry_blocks.begin(), item.entry_blocks.end(), c.block) !=
              item.entry_blocks.end() &&
          c.block != 0)
        held.insert(item.path);
    const auto isHeld = [&held](const std::string& path) {
      for (const std::string& h : held)
        if (path == h || path.rfind(h + "/", 0) == 0) return true;
      return false;
    };
    const fs::path out = disk->dir / ("faulted-" + std::to_string(++n));
    const ToolRun run = recover(c.path, FailSector(c.at), out);
    EXPECT_NE(run.status, 0) << run.err;
    EXPECT_NE(run.status, 1) << run.err;
    const auto faulted = RecoveredFiles(out);
    std::size_t lost = 0;
    for (const auto& [key, was] : clean[c.path]) {
      const auto now = faulted.find(key);
      if (key.first == 1 && key.second == file->path && c.at == fileByte) {
        ASSERT_NE(now, faulted.end());
        EXPECT_EQ(now->second.status, "partly unreadable");
        EXPECT_EQ(now->second.unreadable, nlohmann::json::array({{kIntoFile, kSector}}));
        continue;
      }
      const bool same = now != faulted.end() && now->second.sha256 == was.sha256;
      if (same) continue;
      ++lost;
      EXPECT_TRUE(key.first == 1 && isHeld(key.second)) << key.second << " was lost";
    }
    if (c.block != 0) {
      EXPECT_GT(lost, 0u) << "the leaf's own entries";
    }
  }
}

bool HasProgram(const char* name) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

// An image as a rescue of a failing disk leaves it: ddrescue fills the
// blocks it could not read (here with a pattern, as its fill mode does) and
// says which in its mapfile. Read behind the mapfile, those blocks are the
// disk's bad sectors again, not the fill.
TEST(ReadFaults, AnImageDdrescueFilledReadsAsTheFailingDiskDid) {
  if (!HasProgram("ddrescue") || !HasProgram("ddrescuelog"))
    GTEST_SKIP() << "ddrescue and ddrescuelog are not installed (Debian package gddrescue)";
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::DemoPreset(1));
  ASSERT_TRUE(disk);
  const mk::ManifestItem* file = mk::FindItem(disk->manifest.volumes[0], "/Documents/Résumé.pdf");
  ASSERT_TRUE(file && !file->runs.empty());
  constexpr std::uint64_t kInto = 8192;
  const std::uint64_t inFile = disk->VolumeByte(0) + file->runs[0].first_block * 16384 + kInto;
  const fs::path rescued = disk->dir / "rescued.img";
  const fs::path mapfile = disk->dir / "rescued.mapfile";
  fs::copy_file(disk->image, rescued);
  WriteText(disk->dir / "bad",
            fmt::format("{}\n{}\n", disk->VolumeByte(0) / kSector, inFile / kSector));
  WriteText(disk->dir / "fill", "FILL");
  const ToolRun made = test::RunProgram(
      "/bin/sh",
      {"-c",
       "ddrescuelog -b 512 -s \"$1\" --create-mapfile=-+ \"$2\" < \"$0\" && ddrescue -q "
       "--fill-mode=- \"$3\" \"$4\" \"$2\"",
       (disk->dir / "bad").string(), std::to_string(disk->manifest.image_bytes), mapfile.string(),
       (disk->dir / "fill").string(), rescued.string()},
      disk->dir.Path());
  ASSERT_EQ(made.status, 0) << made.err;

  const auto recover = [&](const std::string& name, std::vector<std::string> more) {
    std::vector<std::string> args = {"recover", rescued.string(), (disk->dir / name).string(),
                                     "--complete", "-q"};
    args.insert(args.end(), more.begin(), more.end());
    return test::RunTool(args, disk->dir.Path());
  };
  const auto lineOf = [&](const std::string& name) {
    for (const nlohmann::json& line : test::ReadRecoveredList(disk->dir / name).files)
      if (line["path"] == file->path && line["partition"] == 1) return line;
    return nlohmann::json();
  };
  // Taken at its word, the rescued image gives the fill as the file's bytes.
  const ToolRun plain = recover("plain", {});
  EXPECT_EQ(lineOf("plain")["status"], "complete") << plain.err;
  const ToolRun behind = recover("behind", {"--mapfile", mapfile.string()});
  EXPECT_EQ(behind.status, 3) << behind.err;
  const nlohmann::json line = lineOf("behind");
  EXPECT_EQ(line["status"], "partly unreadable") << behind.err;
  EXPECT_EQ(line["unreadable"], nlohmann::json::array({{kInto, kSector}}));
  const std::string written = test::Slurp(disk->dir / "behind" / line["output"].get<std::string>());
  EXPECT_EQ(written.size(), file->size);
  EXPECT_EQ(written.find("FILL"), std::string::npos);
  // The volume whose boot sector was filled is still found whole, and its
  // live metadata walked.
  EXPECT_EQ(behind.err.find("live or deleted is unknown"), std::string::npos) << behind.err;
}

}  // namespace
}  // namespace refsdig::host

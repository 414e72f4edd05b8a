// Every version of a file that old copies of its directory still hold:
// `versions` lists each one the writer's manifest has on disk, once and in
// order; the intact ones read back to their recorded digests through `cat
// --version` and `recover --all-versions`; one whose blocks a live file took
// is said to be so and never recovered as complete. Over the volume at its
// offset and over the whole disk alike.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/host/recovered_list.h"
#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"
#include "tools/sha256.h"

namespace refsdig::host {
namespace {

namespace mk = refsdig::mkimage;
using test::RunTool;
using test::ToolRun;

mk::FileTimes Modified(std::uint64_t time) {
  mk::FileTimes times;
  times.modification = time;
  return times;
}

// a.txt three times over (two old copies of Docs hold its earlier sizes),
// old.txt only in an old copy, its block taken by the live b.txt, and
// readme.txt once.
mk::DiskDescription HistoryDisk() {
  mk::DiskDescription spec;
  mk::VolumeDescription& volume = spec.volumes.emplace_back();
  volume.first_sector = 2048;
  volume.sector_count = 65536;
  volume.root.files.push_back({.name = "readme.txt", .size = 100});
  mk::DirectoryDescription& docs = volume.root.directories.emplace_back();
  docs.name = "Docs";
  docs.files.push_back({.name = "a.txt", .size = 20000, .times = Modified(300), .record_value = 7});
  docs.files.push_back({.name = "b.txt", .size = 3000, .reuses_blocks_of = "/Docs/old.txt"});
  mk::StaleCopyDescription& first = docs.stale_copies.emplace_back();
  first.with_live_entries = false;
  first.files.push_back({.name = "a.txt", .size = 100, .times = Modified(100), .record_value = 7});
  mk::StaleCopyDescription& second = docs.stale_copies.emplace_back();
  second.with_live_entries = false;
  second.files.push_back(
      {.name = "a.txt", .size = 5000, .times = Modified(200), .record_value = 7});
  second.files.push_back({.name = "old.txt", .size = 3000, .record_value = 9});
  return spec;
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

std::string DigestOf(const std::string& bytes) {
  return mk::Sha256Hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The manifest's files by path, oldest first: every version on disk.
std::map<std::string, std::vector<const mk::ManifestItem*>> VersionsByPath(
    const mk::ManifestVolume& volume) {
  std::map<std::string, std::vector<const mk::ManifestItem*>> byPath;
  for (const mk::ManifestItem& item : volume.items)
    if (item.type == mk::ItemType::kFile) byPath[item.path].push_back(&item);
  for (auto& [path, items] : byPath)
    std::stable_sort(items.begin(), items.end(),
                     [](const mk::ManifestItem* a, const mk::ManifestItem* b) {
                       return a->times.modification < b->times.modification;
                     });
  return byPath;
}

class VersionsCommand : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { disk_ = test::WriteDisk(HistoryDisk()).release(); }
  static void TearDownTestSuite() {
    delete disk_;
    disk_ = nullptr;
  }
  // How the volume is searched: at its offset, or the whole disk.
  std::vector<std::string> Where() const {
    if (std::string(GetParam()) == "offset") return {"-o", disk_->Offset(0)};
    return {"--complete"};
  }
  ToolRun Run(std::vector<std::string> args) const {
    const std::vector<std::string> where = Where();
    args.insert(args.begin() + 2, where.begin(), where.end());
    return RunTool(args, disk_->dir.Path());
  }
  static test::WriterDisk* disk_;
};
test::WriterDisk* VersionsCommand::disk_ = nullptr;

TEST_P(VersionsCommand, ListsEveryVersionOnDiskOnceInOrder) {
  ASSERT_TRUE(disk_);
  for (const auto& [path, expected] : VersionsByPath(disk_->manifest.volumes[0])) {
    SCOPED_TRACE(path);
    const ToolRun run = Run({"versions", disk_->Image(), path, "--format", "json", "-q"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<nlohmann::json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), expected.size()) << run.out;
    int listed = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const nlohmann::json& line = lines[i];
      const mk::ManifestItem& item = *expected[i];
      EXPECT_EQ(line["version"], i + 1);
      EXPECT_EQ(line["versions"], expected.size());
      EXPECT_EQ(line["size"], item.size);
      EXPECT_EQ(line["modified"], item.times.modification);
      EXPECT_EQ(line["name"], item.name);
      EXPECT_EQ(line["intact"], !item.data_reused) << line;
      listed += line["listed"].get<bool>();
      // The current file is the live version; the others of a live file
      // are old.
      const bool live = item.existence == mk::Existence::kLive;
      EXPECT_EQ(line["state"], live                                                 ? "live"
                               : expected.back()->existence == mk::Existence::kLive ? "old"
                                                                                    : "deleted");
      if (!item.data_reused) {
        const ToolRun cat =
            Run({"cat", disk_->Image(), path, "--version", std::to_string(i + 1), "-q"});
        EXPECT_EQ(cat.status, 0) << cat.err;
        EXPECT_EQ(DigestOf(cat.out), item.sha256) << "version " << i + 1;
      }
    }
    EXPECT_EQ(listed, 1);
  }
}

TEST_P(VersionsCommand, RecoversEveryVersionBesideTheListedOne) {
  ASSERT_TRUE(disk_);
  test::TempDir scratch;
  const std::filesystem::path out = scratch.Path() / "out";
  const ToolRun run = Run({"recover", disk_->Image(), out.string(), "--all-versions", "-q"});
  // old.txt's block is b.txt's now: the recovery is incomplete.
  EXPECT_EQ(run.status, 3) << run.err;
  const test::RecoveredList list = test::ReadRecoveredList(out);
  ASSERT_TRUE(list.whole && list.summary);
  std::map<std::string, const nlohmann::json*> byOutput;
  for (const nlohmann::json& line : list.files) byOutput[line["output"]] = &line;
  struct Expected {
    const char* output;
    std::uint64_t size;
    const char* status;
  };
  const Expected expected[] = {
      {"1/Docs/a.txt", 20000, "complete"},     {"1/Docs/a;v1.txt", 100, "complete"},
      {"1/Docs/a;v2.txt", 5000, "complete"},   {"1/Docs/b.txt", 3000, "complete"},
      {"1/Docs/old.txt", 3000, "overwritten"}, {"1/readme.txt", 100, "complete"},
  };
  ASSERT_EQ(byOutput.size(), std::size(expected)) << run.out;
  const auto versions = VersionsByPath(disk_->manifest.volumes[0]);
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.output);
    ASSERT_EQ(byOutput.count(e.output), 1u);
    const nlohmann::json& line = *byOutput[e.output];
    EXPECT_EQ(line["size"], e.size);
    EXPECT_EQ(line["status"], e.status);
    if (std::string(e.status) != "complete") continue;
    // The digest of what was written is the manifest's for that version.
    const std::vector<const mk::ManifestItem*>& items = versions.at(line["path"]);
    const auto same = std::find_if(items.begin(), items.end(), [&](const mk::ManifestItem* item) {
      return item->size == e.size;
    });
    ASSERT_NE(same, items.end());
    EXPECT_EQ(line["sha256"], (*same)->sha256);
  }
  EXPECT_EQ((*byOutput["1/Docs/a;v2.txt"])["version"], 2);

  // One version alone, by number, and a number the file does not have.
  const std::filesystem::path one = scratch.Path() / "one";
  const ToolRun single =
      Run({"recover", disk_->Image(), one.string(), "/Docs/a.txt", "--version", "1", "-q"});
  EXPECT_EQ(single.status, 0) << single.err;
  const test::RecoveredList only = test::ReadRecoveredList(one);
  ASSERT_EQ(only.files.size(), 1u);
  EXPECT_EQ(only.files[0]["output"], "1/Docs/a;v1.txt");
  const ToolRun missing = Run({"cat", disk_->Image(), "/Docs/a.txt", "--version", "9", "-q"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("has no version 9 (3 versions"), std::string::npos) << missing.err;
}

TEST_P(VersionsCommand, ListingsCountVersions) {
  ASSERT_TRUE(disk_);
  const ToolRun json = Run({"ls", disk_->Image(), "-r", "--versions", "--format", "json", "-q"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto versions = VersionsByPath(disk_->manifest.volumes[0]);
  std::size_t files = 0;
  for (const nlohmann::json& line : JsonLines(json.out)) {
    if (line["type"] != "file") continue;
    ++files;
    EXPECT_EQ(line["versions"], versions.at(line["path"]).size()) << line["path"];
  }
  EXPECT_EQ(files, versions.size());
  const ToolRun text = Run({"ls", disk_->Image(), "/Docs", "--versions", "-q"});
  EXPECT_NE(text.out.find("a.txt\t3 versions\n"), std::string::npos) << text.out;
}

INSTANTIATE_TEST_SUITE_P(Searches, VersionsCommand, ::testing::Values("offset", "complete"));

// Files with the writer's histories: sizes, times and attributes changed,
// rewrites to new blocks and in place, a version whose blocks a live file
// took, a rename and a rename into new blocks. Beside them, what only looks
// like a rename: two live files that share a record value with a deleted
// one, and two deleted files with nothing in common.
mk::DiskDescription HistoriesDisk() {
  mk::DiskDescription spec;
  mk::VolumeDescription& volume = spec.volumes.emplace_back();
  volume.first_sector = 2048;
  volume.sector_count = 65536;
  mk::DirectoryDescription& docs = volume.root.directories.emplace_back();
  docs.name = "Docs";
  mk::FileDescription& report =
      docs.files.emplace_back(mk::FileDescription{.name = "report.txt", .size = 9000});
  report.history = {{.size = 2000},
                    {.size = 4000, .rewrite = mk::VersionRewrite::kNewBlocks},
                    {.attributes = 0x21, .rewrite = mk::VersionRewrite::kNone},
                    {.size = 6000, .rewrite = mk::VersionRewrite::kInPlace}};
  mk::FileDescription& notes =
      docs.files.emplace_back(mk::FileDescription{.name = "notes.txt", .size = 100});
  notes.history = {{.size = 3000, .reused_by = "/Docs/new.txt"}};
  docs.files.push_back({.name = "new.txt", .size = 5000});
  mk::FileDescription& plan =
      docs.files.emplace_back(mk::FileDescription{.name = "plan.txt", .size = 5000});
  // Renamed, then rewritten into new blocks under its new name.
  plan.history = {{.name = "plan draft.txt"},
                  {.size = 4000, .rewrite = mk::VersionRewrite::kNewBlocks}};
  mk::FileDescription& budget =
      docs.files.emplace_back(mk::FileDescription{.name = "budget.txt", .size = 8000});
  budget.history = {{.name = "costs.txt", .size = 3000, .rewrite = mk::VersionRewrite::kNewBlocks}};
  docs.files.push_back({.name = "x.txt", .size = 1000, .record_value = 77});
  docs.files.push_back({.name = "y.txt", .size = 1100, .record_value = 77});
  mk::StaleCopyDescription& older = docs.stale_copies.emplace_back();
  older.with_live_entries = false;
  older.files = {{.name = "z.txt", .size = 1200, .record_value = 77},
                 {.name = "old1.txt", .size = 1300},
                 {.name = "old2.txt", .size = 1400}};
  return spec;
}

TEST(VersionsCommand, ListsTheWritersHistories) {
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(HistoriesDisk());
  ASSERT_TRUE(disk);
  const std::vector<std::vector<std::string>> searches = {{"-o", disk->Offset(0)}, {"--complete"}};
  for (const std::vector<std::string>& where : searches) {
    SCOPED_TRACE(where[0]);
    const auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin() + 2, where.begin(), where.end());
      return RunTool(args, disk->dir.Path());
    };
    std::size_t checked = 0;
    for (const mk::ManifestItem& item : disk->manifest.volumes[0].items) {
      if (item.versions.empty()) continue;
      SCOPED_TRACE(item.path);
      const ToolRun listing = run({"versions", disk->Image(), item.path, "--format", "json", "-q"});
      ASSERT_EQ(listing.status, 0) << listing.err;
      const std::vector<nlohmann::json> lines = JsonLines(listing.out);
      ASSERT_EQ(lines.size(), item.versions.size()) << listing.out;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const mk::ManifestVersion& expected = item.versions[i];
        const nlohmann::json& line = lines[i];
        SCOPED_TRACE(expected.version);
        EXPECT_EQ(line["version"], expected.version);
        EXPECT_EQ(line["name"], expected.name);
        EXPECT_EQ(line["size"], expected.size);
        EXPECT_EQ(line["modified"], expected.times.modification);
        EXPECT_EQ(line["attributes"], expected.attributes & 0x37);
        EXPECT_EQ(line["listed"], expected.current);
        EXPECT_EQ(line["state"], expected.current ? "live" : "old");
        EXPECT_EQ(line["intact"], expected.intact) << line;
        bool generationSeen = false;
        for (const nlohmann::json& place : line["seen"])
          generationSeen |= place["sequence"] == expected.generation;
        EXPECT_TRUE(generationSeen) << line["seen"] << " lacks " << expected.generation;
        const ToolRun cat =
            run({"cat", disk->Image(), item.path, "--version", std::to_string(i + 1), "-q"});
        if (expected.intact) {
          EXPECT_EQ(cat.status, 0) << cat.err;
          EXPECT_EQ(DigestOf(cat.out), expected.sha256);
        } else {
          // What its runs hold now is a live file's: never given as complete.
          EXPECT_EQ(cat.status, 3) << cat.err;
        }
        ++checked;
      }
    }
    EXPECT_EQ(checked, 12u);
  }

  // A former name is a version, not a deleted file of its own; what only
  // looks like one is listed as it stands.
  const ToolRun ls = RunTool({"ls", disk->Image(), "--complete", "/Docs", "--format", "json", "-q"},
                             disk->dir.Path());
  ASSERT_EQ(ls.status, 0) << ls.err;
  std::map<std::string, std::string> listed;
  for (const nlohmann::json& line : JsonLines(ls.out))
    if (line["type"] == "file") listed[line["name"]] = line["state"];
  const std::map<std::string, std::string> expected = {
      {"budget.txt", "live"},  {"new.txt", "live"},     {"notes.txt", "live"},
      {"old1.txt", "deleted"}, {"old2.txt", "deleted"}, {"plan.txt", "live"},
      {"report.txt", "live"},  {"x.txt", "live"},       {"y.txt", "live"},
      {"z.txt", "deleted"}};
  EXPECT_EQ(listed, expected) << ls.out;

  // Every version is written under the file's current name.
  test::TempDir scratch;
  const std::filesystem::path out = scratch.Path() / "out";
  const ToolRun recover = RunTool({"recover", disk->Image(), out.string(), "-o", disk->Offset(0),
                                   "--subtree", "/Docs", "--all-versions", "-q"},
                                  disk->dir.Path());
  EXPECT_NE(recover.status, 1) << recover.err;
  std::map<std::string, const nlohmann::json*> byOutput;
  const test::RecoveredList list = test::ReadRecoveredList(out);
  for (const nlohmann::json& line : list.files) byOutput[line["output"]] = &line;
  for (const char* output : {"1/Docs/plan;v1.txt", "1/Docs/budget;v1.txt"}) {
    SCOPED_TRACE(output);
    ASSERT_EQ(byOutput.count(output), 1u) << recover.out;
    const nlohmann::json& line = *byOutput[output];
    const mk::ManifestItem* item = nullptr;
    for (const mk::ManifestItem& candidate : disk->manifest.volumes[0].items)
      if (candidate.path == line["path"]) item = &candidate;
    ASSERT_TRUE(item);
    EXPECT_EQ(line["name"], item->versions[0].name);
    EXPECT_EQ(line["status"], "complete");
    EXPECT_EQ(line["sha256"], item->versions[0].sha256);
  }
}

// The history preset's files over every layout: the whole-disk search
// adopts no volume that begins past the disk's first sector, so it chooses
// among copies it cannot tell live (ledger.xlsx's two versions differ only
// in attributes and times); the live metadata says which one is live, and
// both searches list that one, and recover every other.
TEST(VersionsCommand, BothSearchesListTheLiveVersionOnEveryLayout) {
  struct Case {
    const char* name;
    mk::PartitionTable table;
    std::optional<std::uint64_t> firstSector;  // where the volume is moved to
  };
  const Case cases[] = {
      {"the volume at sector 2048", mk::PartitionTable::kNone, std::nullopt},
      {"the volume at the disk's start", mk::PartitionTable::kNone, 0},
      {"behind an MBR", mk::PartitionTable::kMbr, std::nullopt},
      {"behind a GPT", mk::PartitionTable::kGpt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mk::DiskDescription spec = mk::HistoryPreset(1, c.table);
    if (c.firstSector) spec.volumes.at(0).first_sector = *c.firstSector;
    const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(spec);
    ASSERT_TRUE(disk);
    const mk::ManifestVolume& volume = disk->manifest.volumes.at(0);
    std::size_t histories = 0;
    for (const mk::ManifestItem& item : volume.items) {
      if (item.versions.empty()) continue;
      ++histories;
      SCOPED_TRACE(item.path);
      for (const std::vector<std::string>& where : {std::vector<std::string>{"-o", disk->Offset(0)},
                                                    std::vector<std::string>{"--complete"}}) {
        SCOPED_TRACE(where[0]);
        std::vector<std::string> args = {"versions", disk->Image(), item.path,
                                         "--format", "json",        "-q"};
        args.insert(args.end(), where.begin(), where.end());
        const ToolRun run = RunTool(args, disk->dir.Path());
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<nlohmann::json> lines = JsonLines(run.out);
        ASSERT_EQ(lines.size(), item.versions.size()) << run.out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
          const mk::ManifestVersion& expected = item.versions[i];
          SCOPED_TRACE(expected.version);
          EXPECT_EQ(lines[i]["size"], expected.size);
          EXPECT_EQ(lines[i]["modified"], expected.times.modification);
          EXPECT_EQ(lines[i]["changed"], expected.times.change);
          EXPECT_EQ(lines[i]["attributes"], expected.attributes & 0x37);
          EXPECT_EQ(lines[i]["listed"], expected.current);
          EXPECT_EQ(lines[i]["state"], expected.current ? "live" : "old");
        }
      }
    }
    EXPECT_EQ(histories, 5u);

    // Each file once under its name and each older version beside it, with
    // the bytes it had wherever its runs still hold them.
    test::TempDir scratch;
    const std::filesystem::path out = scratch.Path() / "out";
    const ToolRun recover =
        RunTool({"recover", disk->Image(), out.string(), "--complete", "--all-versions", "-q"},
                disk->dir.Path());
    EXPECT_NE(recover.status, 1) << recover.err;
    const test::RecoveredList list = test::ReadRecoveredList(out);
    ASSERT_TRUE(list.whole && list.summary);
    std::map<std::string, std::set<std::uint32_t>> writtenVersions;
    for (const nlohmann::json& line : list.files) {
      const mk::ManifestItem* item = mk::FindItem(volume, line["path"]);
      if (!item || item->type != mk::ItemType::kFile) continue;
      SCOPED_TRACE(line.dump());
      if (!line.contains("version")) {
        EXPECT_EQ(line["sha256"], item->sha256);
        continue;
      }
      const std::uint32_t number = line["version"];
      writtenVersions[item->path].insert(number);
      ASSERT_GE(number, 1u);
      ASSERT_LE(number, item->versions.size());
      const mk::ManifestVersion& version = item->versions[number - 1];
      EXPECT_FALSE(version.current);
      EXPECT_EQ(line["size"], version.size);
      if (version.intact) {
        EXPECT_EQ(line["sha256"], version.sha256);
      }
    }
    for (const mk::ManifestItem& item : volume.items) {
      if (item.versions.empty()) continue;
      std::set<std::uint32_t> older;
      for (const mk::ManifestVersion& version : item.versions)
        if (!version.current) older.insert(version.version);
      EXPECT_EQ(writtenVersions[item.path], older) << item.path;
    }
  }
}

// Where the live metadata cannot be walked, no version of any file is live
// or deleted: each is unknown, and stderr says why, once, from either search
// and wherever the volume begins.
TEST(VersionsCommand, StatesAreUnknownWhereTheLiveMetadataCannotBeWalked) {
  struct Case {
    const char* name;
    std::uint64_t firstSector;
    mk::SuperblockDamage damage;  // kNone: the superblock zeroed after writing
    const char* why;
    mk::CheckpointDamage checkpoints = mk::CheckpointDamage::kNone;  // both of them
  };
  const Case cases[] = {
      {"superblock zeroed", 2048, mk::SuperblockDamage::kNone, "its superblock is damaged"},
      {"superblock zeroed, the volume at the disk's start", 0, mk::SuperblockDamage::kNone,
       "its superblock is damaged"},
      {"superblock of random bytes", 2048, mk::SuperblockDamage::kRandom,
       "its superblock is damaged"},
      {"both checkpoints of random bytes", 2048, mk::SuperblockDamage::kNone,
       "no directory could be reached from its checkpoints", mk::CheckpointDamage::kRandom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mk::DiskDescription spec = mk::HistoryPreset();
    spec.volumes.at(0).first_sector = c.firstSector;
    spec.volumes.at(0).superblock_damage = c.damage;
    spec.volumes.at(0).checkpoint_damage = {c.checkpoints, c.checkpoints};
    const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(spec);
    ASSERT_TRUE(disk);
    const mk::ManifestVolume& volume = disk->manifest.volumes.at(0);
    if (c.damage == mk::SuperblockDamage::kNone && c.checkpoints == mk::CheckpointDamage::kNone) {
      std::fstream file(disk->image, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(disk->VolumeByte(0) +
                                             volume.superblock_block * test::kWriterBlock));
      const std::string zeros(test::kWriterBlock, '\0');
      file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
      ASSERT_TRUE(file);
    }
    const std::string warning =
        "refsdig: warning: partition 1: its live metadata cannot be walked (" + std::string(c.why) +
        "), so whether its ";
    for (const std::vector<std::string>& where : {std::vector<std::string>{"-o", disk->Offset(0)},
                                                  std::vector<std::string>{"--complete"}}) {
      SCOPED_TRACE(where[0]);
      for (const mk::ManifestItem& item : volume.items) {
        if (item.versions.empty()) continue;
        SCOPED_TRACE(item.path);
        std::vector<std::string> args = {"versions", disk->Image(), item.path,
                                         "--format", "json",        "-q"};
        args.insert(args.end(), where.begin(), where.end());
        const ToolRun run = RunTool(args, disk->dir.Path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find(warning), 0u) << run.err;
        EXPECT_EQ(run.err.find("warning:", warning.size()), std::string::npos) << run.err;
        const std::vector<nlohmann::json> lines = JsonLines(run.out);
        EXPECT_EQ(lines.size(), item.versions.size()) << run.out;
        for (const nlohmann::json& line : lines) EXPECT_EQ(line["state"], "unknown") << line;
      }
    }
  }
}

TEST(VersionsCommand, RefusesWhatItCannotDo) {
  test::TempDir scratch;
  // --version names one file's version; --all-versions cannot go with it.
  const ToolRun noFile = RunTool({"recover", "disk.img", "out", "--version", "2"}, scratch.Path());
  EXPECT_EQ(noFile.status, 2);
  const ToolRun both = RunTool(
      {"recover", "disk.img", "out", "/a", "--version", "2", "--all-versions"}, scratch.Path());
  EXPECT_EQ(both.status, 2);
  const ToolRun zero = RunTool({"cat", "disk.img", "/a", "--version", "0"}, scratch.Path());
  EXPECT_EQ(zero.status, 2);
  // -V still prints the program's version where --version names a file's.
  const ToolRun program = RunTool({"cat", "-V"}, scratch.Path());
  EXPECT_EQ(program.status, 0);
  EXPECT_NE(program.out.find("refsdig "), std::string::npos);
}

}  // namespace
}  // namespace refsdig::host

// Failures the user must hear about, through the program on writer disks: a
// full disk (a file-size limit stands in for one), stdout that cannot be
// written, and a stop. Each is said on stderr and in the exit status, and
// nothing already written is lost: recovered.jsonl stays whole line by
// line, every file it calls complete is, and no half-written file is left.
// A recovery killed outright leaves no part of a file at all.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "tests/host/recovered_list.h"
#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"
#include "tools/sha256.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::RunTool;
using test::ToolRun;

std::string ShaOf(const std::string& bytes) {
  return mk::Sha256Hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

mk::DiskDescription ManySmallFiles() {
  mk::DiskDescription spec;
  mk::VolumeDescription& volume = spec.volumes.emplace_back();
  volume.first_sector = 2048;
  volume.sector_count = 65536;
  for (int i = 0; i < 60; ++i)
    volume.root.files.push_back({.name = "small " + std::to_string(i) + ".txt", .size = 50});
  return spec;
}

mk::DiskDescription OneLargeFile() {
  mk::DiskDescription spec;
  mk::VolumeDescription& volume = spec.volumes.emplace_back();
  volume.first_sector = 2048;
  volume.sector_count = 65536;
  // Copied a chunk of 1 MiB at a time, by the recovery's own thread.
  volume.root.files.push_back({.name = "large.bin", .size = 3 << 20});
  return spec;
}

// What a recovery left in `out` agrees with its list: each file line that
// says it was written names a file whose bytes hash as it says (and as the
// writer wrote them, for what is complete), and no other file is there.
void ExpectNothingLost(const fs::path& out, const mk::ManifestVolume& volume,
                       const test::RecoveredList& list) {
  EXPECT_TRUE(list.whole);
  std::set<std::string> listed;
  for (const nlohmann::json& file : list.files) {
    if (file["output"].is_null()) {
      EXPECT_EQ(file["status"], "failed") << file;
      continue;
    }
    listed.insert(file["output"].get<std::string>());
    const std::string bytes = test::Slurp(out / file["output"].get<std::string>());
    EXPECT_EQ(ShaOf(bytes), file["sha256"]) << file["path"];
    EXPECT_EQ(bytes.size(), file["written"]) << file["path"];
    const mk::ManifestItem* item = mk::FindItem(volume, file["path"]);
    // (A search stopped early may not have seen the live file that took a
    // deleted one's blocks.)
    if (file["status"] == "complete" && item && !item->data_reused) {
      EXPECT_EQ(file["sha256"], item->sha256) << file["path"];
    }
  }
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), out).string();
    if (relative == "recovered.jsonl") continue;
    EXPECT_TRUE(listed.count(relative)) << "left behind: " << relative;
  }
}

TEST(FullDisks, RecoveryStopsAtTheFirstWriteErrorAndKeepsTheListWhole) {
  struct Case {
    const char* name;
    mk::DiskDescription spec;
    std::uint64_t fileSizeLimit;
    const char* names;  // what stderr must name
  };
  const Case cases[] = {
      {"a recovered file reaches the limit", mk::DemoPreset(), 64 * 1024, "File too large"},
      {"recovered.jsonl reaches the limit", ManySmallFiles(), 3000, "recovered.jsonl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(c.spec);
    ASSERT_TRUE(disk);
    const fs::path out = disk->dir / "out";
    const ToolRun run = test::RunProgram(
        REFSDIG_TOOL_PATH, {"recover", disk->Image(), out.string(), "-o", disk->Offset(0)},
        disk->dir.Path(), {}, {.fileSizeLimit = c.fileSizeLimit});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.names), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(out.string()), std::string::npos) << run.err;  // the path, in full
    const test::RecoveredList list = test::ReadRecoveredList(out);
    ExpectNothingLost(out, disk->manifest.volumes[0], list);
    std::size_t complete = 0;
    for (const nlohmann::json& file : list.files) complete += file["status"] == "complete";
    EXPECT_GT(complete, 0u);
    // Where the list still had room, it says which file failed and why.
    if (list.summary) {
      EXPECT_FALSE((*list.summary)["error"].is_null());
      ASSERT_FALSE(list.files.empty());
      EXPECT_EQ(list.files.back()["status"], "failed");
      EXPECT_NE(list.files.back()["error"].get<std::string>().find("File too large"),
                std::string::npos);
    }
  }
}

TEST(FullDisks, StdoutThatCannotBeWrittenFailsTheCommand) {
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::DemoPreset());
  ASSERT_TRUE(disk);
  const std::string image = disk->Image();
  const std::vector<std::vector<std::string>> commands = {
      {"scan", image},
      {"scan", image, "--format", "json"},
      {"ls", image, "-o", disk->Offset(0)},
      {"ls", image, "-o", disk->Offset(0), "--format", "json"},
      {"ls", image, "--complete", "--format", "bodyfile"},
      {"info", image, "-o", disk->Offset(0)},
      {"cat", image, "-o", disk->Offset(0), "/readme.txt"},
      {"recover", image, (disk->dir / "out").string(), "-o", disk->Offset(0)},
  };
  for (const std::vector<std::string>& args : commands) {
    const ToolRun run = test::RunProgram(REFSDIG_TOOL_PATH, args, disk->dir.Path(), {},
                                         {.stdoutPath = "/dev/full"});
    EXPECT_EQ(run.status, 1) << args[0] << " " << args.back() << ": " << run.err;
    EXPECT_NE(run.err.find("stdout"), std::string::npos) << args[0] << ": " << run.err;
  }
}

// SIGKILL, or a second Ctrl-C, while files are being written. A file whose
// line had not reached the disk may lie under its name, as the line of a
// file follows the file; but every file left is whole, under its own name,
// and nothing else is left: this machine's file system makes unnamed files,
// which the kernel drops with the killed process.
TEST(Kills, ARecoveryKilledMidwayLeavesNoPartOfAFile) {
  struct Case {
    const char* name;
    mk::DiskDescription spec;
    const char* killedAt;  // the driver's count of writes
    // A file is linked in only after its bytes passed that count, so at
    // most those before the kill are there.
    std::size_t mostLeft;
  };
  const Case cases[] = {
      {"inside a large file", OneLargeFile(), "2", 0},
      {"among small files on the writers", ManySmallFiles(), "30", 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(c.spec);
    ASSERT_TRUE(disk);
    const fs::path out = disk->dir / "out";
    const ToolRun run = test::RunWithSeams(
        {"--kill-after-writes", c.killedAt},
        {"recover", disk->Image(), out.string(), "-o", disk->Offset(0)}, disk->dir.Path());
    EXPECT_EQ(run.status, 128 + SIGKILL) << run.err;
    const test::RecoveredList list = test::ReadRecoveredList(out);
    EXPECT_TRUE(list.whole);
    EXPECT_FALSE(list.summary);
    const mk::ManifestVolume& volume = disk->manifest.volumes[0];
    for (const nlohmann::json& file : list.files) {
      const std::string bytes = test::Slurp(out / file["output"].get<std::string>());
      EXPECT_EQ(ShaOf(bytes), file["sha256"]) << file["path"];
    }
    std::size_t left = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out)) {
      if (!entry.is_regular_file()) continue;
      const fs::path relative = fs::relative(entry.path(), out);
      if (relative == "recovered.jsonl") continue;
      ++left;
      // Below the partition's folder, the path on disk (its names need no
      // making safe).
      const mk::ManifestItem* item =
          mk::FindItem(volume, "/" + relative.lexically_relative(*relative.begin()).string());
      ASSERT_TRUE(item) << relative;
      EXPECT_EQ(ShaOf(test::Slurp(entry.path())), item->sha256) << relative;
    }
    EXPECT_GE(left, list.files.size());
    EXPECT_LE(left, c.mostLeft);
  }
}

TEST(Stops, RecoverCopiesWhatAStoppedSearchFoundAndSaysSo) {
  struct Case {
    const char* name;
    std::vector<std::string> where;
    std::vector<std::string> stop;  // the driver's seam
    bool searchStopped;
  };
  const Case cases[] = {
      {"a stop in the quick search", {"-o", "2048"}, {"--stop-after-steps", "10"}, true},
      {"a stop in the complete scan", {"--complete"}, {"--stop-after-steps", "2"}, true},
      {"a stop while copying", {"-o", "2048"}, {"--stop-after-files", "2"}, false},
  };
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::DemoPreset());
  ASSERT_TRUE(disk);
  ASSERT_EQ(disk->Offset(0), "2048");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = disk->dir / ("out" + std::to_string(++n));
    std::vector<std::string> args = {"recover", disk->Image(), out.string()};
    args.insert(args.end(), c.where.begin(), c.where.end());
    const ToolRun run = test::RunWithSeams(c.stop, args, disk->dir.Path());
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_NE(run.err.find("stopped"), std::string::npos) << run.err;
    const test::RecoveredList list = test::ReadRecoveredList(out);
    ExpectNothingLost(out, disk->manifest.volumes[0], list);
    ASSERT_TRUE(list.summary);
    EXPECT_EQ((*list.summary)["interrupted"], true);
    EXPECT_EQ((*list.summary)["search_interrupted"], c.searchStopped);
    if (c.searchStopped && c.where[0] == "-o") {
      EXPECT_GT(list.files.size(), 0u);  // what it found comes out
    }
    if (!c.searchStopped) {
      EXPECT_EQ(list.files.size(), 2u);
    }
  }
  // Not stopped, the summary says so.
  const fs::path out = disk->dir / "whole";
  RunTool({"recover", disk->Image(), out.string(), "-o", "266240"}, disk->dir.Path());
  const test::RecoveredList list = test::ReadRecoveredList(out);
  ASSERT_TRUE(list.summary);
  EXPECT_EQ((*list.summary)["interrupted"], false);
  EXPECT_EQ((*list.summary)["files"], list.files.size());
}

// The summaries say how many files the recovery set out to write (after the
// selection, each version asked for one file) and how many of them were
// never tried: all tried in a whole run, the rest after a stop or a full
// target.
TEST(Summaries, SayHowManyOfTheSelectedFilesWereTried) {
  struct Case {
    const char* name;
    bool history;                   // the history disk, else the demo disk
    std::vector<std::string> args;  // after IMAGE OUTDIR -o OFFSET
    std::vector<std::string> stop;  // the driver's seam, if any
    std::optional<std::uint64_t> fileSizeLimit;
    int status;
  };
  const Case cases[] = {
      {"everything", false, {}, {}, {}, 3},
      {"deleted only", false, {"-d"}, {}, {}, 3},
      {"live only", false, {"-u"}, {}, {}, 0},
      {"a subtree", false, {"--subtree", "/Documents"}, {}, {}, 0},
      {"one file", false, {"/readme.txt"}, {}, {}, 0},
      {"history, chosen copies", true, {}, {}, {}, -1},
      {"history, every version", true, {"--all-versions"}, {}, {}, -1},
      {"a stop after two files", false, {}, {"--stop-after-files", "2"}, {}, 130},
      {"a full target", false, {}, {}, 64 * 1024, 1},
  };
  const std::unique_ptr<test::WriterDisk> demo = test::WriteDisk(mk::DemoPreset());
  const std::unique_ptr<test::WriterDisk> history = test::WriteDisk(mk::HistoryPreset());
  ASSERT_TRUE(demo && history);
  std::map<std::string, std::uint64_t> selected;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::WriterDisk& disk = c.history ? *history : *demo;
    const fs::path out = disk.dir / ("summary" + std::to_string(++n));
    std::vector<std::string> args = {"recover", disk.Image(), out.string(), "-o", disk.Offset(0)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = c.stop.empty() ? test::RunProgram(REFSDIG_TOOL_PATH, args, disk.dir.Path(),
                                                          {}, {.fileSizeLimit = c.fileSizeLimit})
                                       : test::RunWithSeams(c.stop, args, disk.dir.Path());
    if (c.status >= 0) {
      EXPECT_EQ(run.status, c.status) << run.err;
    }
    const test::RecoveredList list = test::ReadRecoveredList(out);
    ASSERT_TRUE(list.summary);
    const nlohmann::json& summary = *list.summary;
    const std::uint64_t files = summary["files"];
    const std::uint64_t of = summary["selected"];
    selected[c.name] = of;
    EXPECT_EQ(files, list.files.size());
    EXPECT_EQ(summary["not_tried"], of - files);
    EXPECT_NE(run.out.find(fmt::format("recovered {} of {} files", files, of)), std::string::npos)
        << run.out;
    if (c.stop.empty() && !c.fileSizeLimit) {
      EXPECT_EQ(summary["not_tried"], 0u);
    } else {
      EXPECT_EQ(of, selected["everything"]);
      EXPECT_GT(summary["not_tried"], 0u);
    }
    if (!c.stop.empty()) {
      EXPECT_EQ(files, 2u);
    }
  }
  EXPECT_EQ(selected["deleted only"] + selected["live only"], selected["everything"]);
  EXPECT_LT(selected["a subtree"], selected["live only"]);
  EXPECT_EQ(selected["one file"], 1u);
  EXPECT_GT(selected["history, every version"], selected["history, chosen copies"]);
}

// Out of descriptors, every later file would fail the same way: the
// recovery stops there as at a full disk, says why, and lists the file it
// could not make as failed with the reason.
TEST(OutOfDescriptors, RecoveryStopsAndSaysWhy) {
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::DemoPreset());
  ASSERT_TRUE(disk);
  for (const std::uint64_t limit : {10u, 16u}) {
    SCOPED_TRACE(limit);
    const fs::path out = disk->dir / ("out" + std::to_string(limit));
    const ToolRun run = test::RunProgram(
        REFSDIG_TOOL_PATH, {"recover", disk->Image(), out.string(), "-o", disk->Offset(0)},
        disk->dir.Path(), {}, {.descriptorLimit = limit});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Too many open files"), std::string::npos) << run.err;
    const test::RecoveredList list = test::ReadRecoveredList(out);
    ExpectNothingLost(out, disk->manifest.volumes[0], list);
    ASSERT_TRUE(list.summary);
    const nlohmann::json& summary = *list.summary;
    EXPECT_NE(summary["error"].get<std::string>().find("Too many open files"), std::string::npos);
    EXPECT_LE(summary["failed"], summary["files"]);
    EXPECT_GT(summary["not_tried"], 0u);
    for (const nlohmann::json& file : list.files) {
      if (file["status"] == "failed") {
        EXPECT_TRUE(file["error"].is_string()) << file;
      }
    }
    // Where a file, not a folder, met the limit first, its line says so.
    if (!list.files.empty()) {
      EXPECT_EQ(list.files.back()["status"], "failed");
      EXPECT_EQ(list.files.back()["error"], "Too many open files");
    }
  }
}

}  // namespace
}  // namespace refsdig::host

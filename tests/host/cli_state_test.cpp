// Whole-disk listings and recoveries tell live items from deleted ones, and
// say "unknown" where a partition's live metadata cannot be walked: in every
// format, in agreement with --partition, and with deleted files whose blocks
// live files took marked as such. Writer disks, checked against manifests.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "tests/host/recovered_list.h"
#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::RunTool;
using test::ToolRun;

// Matches do not overlap, because the search goes on after the whole of the last one: "aaa" holds
// "aa" once. The text looked for must not be empty, or the position would never move on and the
// loop would not end.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The manifest's item an entry of a complete listing stands for: by path,
// or by name for what hangs under $OrphanFiles.
const mk::ManifestItem* ItemOf(const mk::ManifestVolume& volume, const nlohmann::json& entry) {
  const std::string path = entry["path"];
  if (const mk::ManifestItem* item = mk::FindItem(volume, path)) return item;
  if (!path.starts_with("/$OrphanFiles/")) return nullptr;
  // A name is trusted only while one item of the volume bears it. With two items called a.txt the
  // answer is null, and the caller then leaves that entry unchecked rather than compare it with
  // the wrong item.
  const mk::ManifestItem* only = nullptr;
  for (const mk::ManifestItem& item : volume.items) {
    if (item.name != entry["name"]) continue;
    if (only) return nullptr;
    only = &item;
  }
  return only;
}

// Both volumes hold the same paths, so an entry can be matched only within its own volume. The
// damage goes to the second one alone, which leaves the first as a healthy neighbour in the same
// listing.
mk::DiskDescription TwoVolumes(mk::SuperblockDamage secondDamage) {
  mk::DiskDescription spec;
  for (int v = 0; v < 2; ++v) {
    mk::VolumeDescription& volume = spec.volumes.emplace_back();
    // The volumes lie end to end: the first takes sectors 2048 to 67583 and the second begins at
    // 2048 + 65536 = 67584.
    volume.first_sector = 2048 + v * 65536;
    volume.sector_count = 65536;
    volume.label = v == 0 ? "First" : "Second";
    if (v == 1) volume.superblock_damage = secondDamage;
    mk::DirectoryDescription& docs = volume.root.directories.emplace_back();
    docs.name = "Docs";
    docs.files.push_back({.name = "kept.txt", .size = 40000});
    docs.files.push_back(
        {.name = "gone.txt", .size = 3000, .state = mk::ItemState::kDeletedInSlack});
    volume.root.files.push_back({.name = "readme.txt", .size = 100});
  }
  return spec;
}

// The JSON listing is checked against the manifest first, and the counts and states gathered from
// it then become the measure for the other formats, the single partitions and the recovery.
TEST(WholeDiskStates, LiveDeletedOrUnknownInEveryFormat) {
  struct Case {
    const char* name;
    mk::DiskDescription spec;
    // These are positions in manifest.volumes, counted from 0, not the partition numbers the tool
    // prints: {1} means the second volume.
    std::set<std::size_t> unknownVolumes;  // whose live metadata cannot be walked
  };
  const Case cases[] = {
      {"the demo disk", mk::DemoPreset(), {}},
      {"two healthy volumes", TwoVolumes(mk::SuperblockDamage::kNone), {}},
      {"the second volume's superblock damaged", TwoVolumes(mk::SuperblockDamage::kHeader), {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(c.spec);
    ASSERT_TRUE(disk);
    const auto run = [&](std::vector<std::string> args) {
      // The image goes in right after the command's name, so the arguments must begin with the
      // command: {"ls", "-r"} runs as ls, image, -r.
      args.insert(args.begin() + 1, disk->Image());
      return RunTool(args, disk->dir.Path());
    };
    const ToolRun json = run({"ls", "--complete", "--format", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // Told once for each partition whose states are unknown, never per item.
    EXPECT_EQ(Count(json.err, "warning:"), c.unknownVolumes.size()) << json.err;
    // The walks that tell live from deleted run in child processes beside
    // the scan; walked in the tool's own process after it, they say the same.
    for (const char* how : {"beside", "after"}) {
      const ToolRun walked = test::RunWithSeams(
          {"--live-walk", how}, {"ls", disk->Image(), "--complete", "--format", "json"},
          disk->dir.Path());
      EXPECT_EQ(walked.status, json.status) << how;
      EXPECT_EQ(walked.out, json.out) << how;
      EXPECT_EQ(walked.err, json.err) << how;
    }

    std::map<int, const mk::ManifestVolume*> volumeOf;
    // A state that never occurs reads as 0 through operator[], which the later counts rely on, as
    // with "unknown" on a healthy disk.
    std::map<std::string, std::size_t> states;
    std::map<int, std::map<std::string, std::string>> stateByPath;
    std::size_t liveFiles = 0;
    std::set<const mk::ManifestItem*> listedLive;
    for (const nlohmann::json& line : json.JsonLines()) {
      if (line["type"] == "partition") {
        // The first sector ties the tool's partition number to a manifest volume, so the test need
        // not assume that both number them alike.
        for (const mk::ManifestVolume& volume : disk->manifest.volumes)
          if (volume.first_sector == line["first_sector"]) volumeOf[line["partition"]] = &volume;
        continue;
      }
      if (line["type"] == "summary") {
        EXPECT_EQ(line["interrupted"], false);
        continue;
      }
      const int number = line["partition"];
      // A partition's own line has to come before the lines of its items; an item whose partition
      // has not been matched yet ends the test here.
      ASSERT_TRUE(volumeOf.count(number)) << line;
      const mk::ManifestVolume& volume = *volumeOf.at(number);
      // The subtraction gives the volume's index, which works only because the reference points
      // into manifest.volumes itself and not at a copy.
      const std::size_t v = static_cast<std::size_t>(&volume - disk->manifest.volumes.data());
      const std::string state = line["state"];
      ++states[state];
      stateByPath[number][line["path"]] = state;
      // Directories are left out, since this number is later compared with the recovery's list of
      // files.
      liveFiles += state == "live" && line["type"] == "file";
      const mk::ManifestItem* item = ItemOf(volume, line);
      if (item && state == "live") listedLive.insert(item);
      // Here the entry need not match a manifest item: whatever is listed from such a volume must
      // be unknown, with "deleted" null rather than true or false.
      if (c.unknownVolumes.count(v)) {
        EXPECT_EQ(state, "unknown") << line["path"];
        EXPECT_TRUE(line["deleted"].is_null()) << line["path"];
      } else if (item) {
        EXPECT_EQ(state, item->existence == mk::Existence::kLive ? "live" : "deleted")
            << line["path"];
        EXPECT_EQ(line["deleted"], item->existence != mk::Existence::kLive) << line["path"];
      }
    }
    // Every live item of a walkable volume is listed live (where its folder
    // was not found, under $OrphanFiles).
    for (const auto& [number, volume] : volumeOf) {
      const std::size_t v = static_cast<std::size_t>(volume - disk->manifest.volumes.data());
      if (c.unknownVolumes.count(v)) continue;
      for (const mk::ManifestItem& item : volume->items) {
        // These two folders may be absent from the live entries, as may the root. The exemption
        // compares the whole path, so live items inside the folders are still required.
        const bool orphanFolder =
            item.type == mk::ItemType::kDirectory &&
            (item.path == "/$RECYCLE.BIN" || item.path == "/System Volume Information");
        if (item.existence == mk::Existence::kLive && item.path != "/" && !orphanFolder) {
          EXPECT_TRUE(listedLive.count(&item)) << item.path;
        }
      }
    }
    // Without this, an empty listing would let the comparisons below pass as 0 against 0.
    EXPECT_GT(states["live"] + states["unknown"], 0u);

    // The other formats say the same.
    const auto entryLines = [](const ToolRun& text) {
      std::size_t n = 0;
      for (const std::string& l : text.Lines()) n += !l.starts_with("#") && !l.starts_with("V/V");
      return n;
    };
    // Unknown entries must appear under neither -u nor -d, since either would push its count above
    // the live or deleted total.
    EXPECT_EQ(entryLines(run({"ls", "--complete", "-r", "-u"})), states["live"]);
    EXPECT_EQ(entryLines(run({"ls", "--complete", "-r", "-d"})), states["deleted"]);
    const ToolRun text = run({"ls", "--complete", "-r"});
    // The marks are counted anywhere in the output, so no name on these disks may itself contain "
    // ? " or " * ".
    EXPECT_EQ(Count(text.out, " ? "), states["unknown"]);
    EXPECT_EQ(Count(text.out, " * "), states["deleted"]);
    const ToolRun body = run({"ls", "--complete", "--format", "bodyfile"});
    // The bracket is left open so that a longer note beginning with the same word is counted too.
    EXPECT_EQ(Count(body.out, " (deleted"), states["deleted"]);
    EXPECT_EQ(Count(body.out, " (state unknown)"), states["unknown"]);
    const ToolRun dfxml = run({"ls", "--complete", "--format", "dfxml"});
    // An unknown entry may claim neither value, or one of these two counts would come out too
    // high.
    EXPECT_EQ(Count(dfxml.out, "<alloc>1</alloc>"), states["live"]);
    EXPECT_EQ(Count(dfxml.out, "<unalloc>1</unalloc>"), states["deleted"]);

    // Each partition searched again where it lies agrees with the whole disk.
    for (const auto& [number, volume] : volumeOf) {
      const std::size_t v = static_cast<std::size_t>(volume - disk->manifest.volumes.data());
      if (c.unknownVolumes.count(v)) continue;
      const ToolRun alone =
          run({"ls", "--complete", "--partition", std::to_string(number), "--format", "json"});
      ASSERT_EQ(alone.status, 0) << alone.err;
      std::size_t compared = 0;
      for (const nlohmann::json& line : alone.JsonLines()) {
        if (line["type"] != "file" && line["type"] != "directory") continue;
        const auto whole = stateByPath[number].find(line["path"]);
        // A path that the whole-disk listing does not have is passed over, so the count of
        // compared entries must end above zero to show that something was really checked.
        if (whole == stateByPath[number].end()) continue;
        EXPECT_EQ(line["state"], whole->second) << number << " " << line["path"];
        ++compared;
      }
      EXPECT_GT(compared, 0u);
    }

    // Recovering the live files recovers every live file, and only those.
    const fs::path out = disk->dir / "live";
    // The output folder comes second here because the image is put in before it, giving recover,
    // image, folder.
    const ToolRun recover = run({"recover", out.string(), "--complete", "-u"});
    EXPECT_EQ(recover.status, 0) << recover.err;
    const test::RecoveredList list = test::ReadRecoveredList(out);
    EXPECT_TRUE(list.whole && list.summary);
    // An equal count together with the state check below shows that nothing live was left out and
    // that no deleted or unknown file came along.
    EXPECT_EQ(list.files.size(), liveFiles);
    for (const nlohmann::json& file : list.files) {
      EXPECT_EQ(file["state"], "live") << file["path"];
      EXPECT_EQ(file["status"], "complete") << file["path"];
    }
  }
}

// A deleted file whose blocks a live file now uses is marked in the listing
// and comes back "overwritten", counted in the summary, with either search.
TEST(ReallocatedBlocks, AreShownAndCountedAsOverwritten) {
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::DemoPreset());
  ASSERT_TRUE(disk);
  std::map<std::string, std::string> expected;  // path -> status, volume 0
  const mk::ManifestVolume& volume = disk->manifest.volumes[0];
  for (const mk::ManifestItem& item : volume.items)
    if (item.data_reused) expected[item.path] = test::OverwrittenStatus(volume, item);
  // If the preset had no such file, the checks below would have nothing to find and would prove
  // nothing.
  ASSERT_FALSE(expected.empty());
  for (const std::vector<std::string>& where :
       {std::vector<std::string>{"-o", disk->Offset(0)}, std::vector<std::string>{"--complete"}}) {
    SCOPED_TRACE(where[0]);
    std::vector<std::string> ls = {"ls", disk->Image(), "--format", "json"};
    ls.insert(ls.end(), where.begin(), where.end());
    const ToolRun listing = RunTool(ls, disk->dir.Path());
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::size_t marked = 0;
    for (const nlohmann::json& line : listing.JsonLines()) {
      // The expectations cover the first volume alone, while --complete also lists the rest of the
      // disk.
      if (line["type"] != "file" || line["partition"] != 1) continue;
      const bool reused = expected.count(line["path"]) != 0;
      // This holds in both directions: a file with reused blocks must show a count above zero, and
      // any other file must show zero.
      EXPECT_EQ(line["reallocated_blocks"] != 0, reused) << line["path"];
      marked += reused;
    }
    EXPECT_EQ(marked, expected.size());

    // The folder's name carries the search's first argument, out-o or out--complete, so the second
    // recovery does not write into the first one's folder.
    const fs::path out = disk->dir / ("out" + where[0]);
    std::vector<std::string> recover = {"recover", disk->Image(), out.string()};
    recover.insert(recover.end(), where.begin(), where.end());
    const ToolRun run = RunTool(recover, disk->dir.Path());
    EXPECT_EQ(run.status, 3) << run.err;  // finished, but not every file is its own
    EXPECT_NE(run.err.find("overwritten"), std::string::npos) << run.err;
    const test::RecoveredList list = test::ReadRecoveredList(out);
    ASSERT_TRUE(list.summary);
    std::size_t overwritten = 0;
    for (const nlohmann::json& file : list.files) {
      if (file["partition"] != 1) continue;
      const auto found = expected.find(file["path"]);
      if (found == expected.end()) {
        EXPECT_EQ(file["reallocated_blocks"], 0) << file["path"];
        continue;
      }
      EXPECT_EQ(file["status"], found->second) << file["path"];
      ++overwritten;
    }
    EXPECT_EQ(overwritten, expected.size());
    // The summary is for the whole run, while the count beside it is for partition 1. Their being
    // equal also means that no other partition added an overwritten file.
    EXPECT_EQ((*list.summary)["overwritten"].get<std::size_t>() +
                  (*list.summary)["partly_overwritten"].get<std::size_t>(),
              overwritten);
    EXPECT_NE(run.out.find("overwritten"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace refsdig::host

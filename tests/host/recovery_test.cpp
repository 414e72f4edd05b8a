// Recovery with hostile names and an OUTDIR that already holds things: no
// file is overwritten, nothing is written outside OUTDIR, and the list keeps
// the original names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>

#include "host/recovery/content_copy.h"
#include "host/recovery/recovery.h"
#include "tests/host/memory_image.h"
#include "tests/host/recovered_list.h"
#include "tests/host/temp_dir.h"
#include "tools/sha256.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
using test::MemoryImage;
using test::Pattern;

// Builds a small partition in memory, runs Recover over it into a temporary folder, and checks the
// returned summary, the files made and the list against each other. Entry makes the items,
// Partition puts them in a tree over an image of eight patterned clusters, and ShaOfClusters works
// out from the same pattern what a recovered file should hash to. ReadLines hands back the file
// lines of the finished list, so it belongs after Recover has returned: a list without its closing
// summary fails the test.
constexpr std::uint64_t kCluster = 16384;
constexpr std::uint64_t k2021 = 132539328000000000ull;  // 2021-01-01 as a FILETIME
constexpr std::uint64_t kTicksPerSecond = 10000000;

// A run is a first cluster and a count: {{7, 2}} covers clusters 7 and 8. The size is given apart
// from the runs, so a file can end inside its last cluster.
Item Entry(std::int64_t id, std::int64_t parent, std::string name, bool directory,
           std::uint64_t size = 0, std::vector<ClusterRun> runs = {}, bool deleted = false) {
  Item item;
  item.id = id;
  item.parentId = parent;
  item.name = std::move(name);
  item.attributes = directory ? kDirectoryAttribute : 0x20;
  item.size = size;
  item.runs = std::move(runs);
  item.state = deleted ? ItemState::kDeleted : ItemState::kLive;
  // Modified and accessed lie an hour apart, so a recovery that swapped them would show. FILETIME
  // counts 100 ns ticks from 1601, which makes these 1609459200 + 3600 and + 7200 in Unix seconds.
  item.modified = k2021 + 3600 * kTicksPerSecond;
  item.accessed = k2021 + 7200 * kTicksPerSecond;
  return item;
}

// The file lines of a recovery's list.
std::vector<nlohmann::json> ReadLines(const fs::path& path) {
  // ReadRecoveredList adds the list's file name itself, so it needs the folder and not the path of
  // the list.
  const test::RecoveredList list = test::ReadRecoveredList(path.parent_path());
  // A failure here is recorded but does not stop the caller, which still gets whatever file lines
  // could be read.
  EXPECT_TRUE(list.whole && list.summary);
  return list.files;
}

class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() : image_(Pattern(8 * kCluster)) {}

  // The partition starts at offset 0, so cluster n is at byte n * kCluster of the image. Its
  // number, 1, becomes the name of its folder in the output.
  PartitionListing Partition(ItemList items) {
    PartitionListing partition;
    partition.number = 1;
    partition.geometry = {0, kCluster};
    partition.tree = FileTree(std::move(items));
    return partition;
  }

  // Counts bytes, not whole clusters: (1, 100) hashes the first 100 bytes of cluster 1. The range
  // must end within the eight clusters, as subspan does not check it.
  std::string ShaOfClusters(std::uint64_t first, std::uint64_t bytes) {
    const std::vector<std::uint8_t> all = Pattern(8 * kCluster);
    return mkimage::Sha256Hex(std::span(all).subspan(first * kCluster, bytes));
  }

  MemoryImage image_;
  test::TempDir outer_;
};

TEST_F(RecoveryTest, HostileNamesStayInsideAndExistingThingsAreKept) {
  const fs::path out = outer_ / "out";
  const fs::path elsewhere = outer_ / "elsewhere";
  fs::create_directories(out);
  fs::create_directories(elsewhere);
  // A planted link where the partition folder would go must not lead out.
  fs::create_directory_symlink(elsewhere, out / "1");
  test::WriteFile(out / "keep.txt", {'k', 'e', 'e', 'p'});

  // Ten entries, two of them folders, so eight files. Joined unchanged to out/1~2,
  // "../../escaped.txt" would land directly in outer_, and an absolute "/etc/passwd" would replace
  // the whole path. The explicit length of 8 keeps the part of the name after the NUL.
  const std::vector<PartitionListing> partitions = {Partition({
      Entry(0x60000001, kRootId, "a.txt", false, 100, {{1, 1}}),
      Entry(0x60000008, kRootId, "a.txt", false, 3, {{5, 1}}, true),
      Entry(0x60000002, kRootId, "../../escaped.txt", false, 10, {{2, 1}}),
      Entry(0x60000003, kRootId, "/etc/passwd", false, 10, {{2, 1}}),
      Entry(0x60000004, kRootId, std::string("nul\0name", 8), false, 10, {{2, 1}}),
      Entry(2, kRootId, "docs", true),
      Entry(0x60000005, 2, "..", false, 5, {{3, 1}}),
      Entry(3, kRootId, "..", true),
      Entry(0x60000006, 3, "deep.txt", false, 5, {{3, 1}}),
      Entry(0x60000007, kRootId, "keep.txt", false, 7, {{4, 1}}),
  })};

  const RecoverySummary summary = Recover(image_, partitions, out.string(), Only::kAll);
  ASSERT_TRUE(summary.error.empty()) << summary.error;
  EXPECT_EQ(summary.files, 8u);
  EXPECT_EQ(summary.complete, 8u);

  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(test::ReadFile(out / "keep.txt"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  // Only "out" and "elsewhere" were made in outer_, so a third name here means that a file climbed
  // out of the output folder.
  std::set<std::string> outside;
  for (const fs::directory_entry& entry : fs::directory_iterator(outer_.Path()))
    outside.insert(entry.path().filename().string());
  EXPECT_EQ(outside, (std::set<std::string>{"out", "elsewhere"}));

  std::set<std::string> written;
  // The iterator does not descend into linked folders, but is_regular_file follows a link to its
  // target, hence the separate symlink test.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file() && !entry.is_symlink())
      written.insert(fs::relative(entry.path(), out).string());
  // The link holds the name "1", so the partition goes to "1~2". The two a.txt share a folder and
  // the second is numbered, while the recovered keep.txt has a different parent from the one
  // already there and keeps its name.
  EXPECT_EQ(written,
            (std::set<std::string>{"recovered.jsonl", "keep.txt", "1~2/a.txt", "1~2/a~2.txt",
                                   "1~2/.._.._escaped.txt", "1~2/_etc_passwd", "1~2/nul_name",
                                   "1~2/docs/_..", "1~2/_../deep.txt", "1~2/keep.txt"}));

  const std::vector<nlohmann::json> lines = ReadLines(out / kRecoveredListName);
  ASSERT_EQ(lines.size(), 8u);
  // Lines are looked up by identifier because two of them have the same name and path.
  std::map<std::int64_t, nlohmann::json> byId;
  for (const nlohmann::json& line : lines) byId[line["id"].get<std::int64_t>()] = line;
  const nlohmann::json& a = byId.at(0x60000001);
  EXPECT_EQ(a["output"], "1~2/a.txt");
  EXPECT_EQ(a["path"], "/a.txt");
  EXPECT_EQ(a["status"], "complete");
  EXPECT_EQ(a["deleted"], false);
  EXPECT_EQ(a["sha256"], ShaOfClusters(1, 100));
  EXPECT_EQ(byId.at(0x60000008)["output"], "1~2/a~2.txt");
  EXPECT_EQ(byId.at(0x60000008)["deleted"], true);
  EXPECT_EQ(byId.at(0x60000002)["name"], "../../escaped.txt");
  EXPECT_EQ(byId.at(0x60000004)["name"], std::string("nul\0name", 8));

  struct stat st {};
  ASSERT_EQ(::stat((out / "1~2" / "a.txt").c_str(), &st), 0);
  // This test has not opened a.txt, which could have moved its access time, so both times can be
  // checked.
  EXPECT_EQ(st.st_mtim.tv_sec, 1609459200 + 3600);
  EXPECT_EQ(st.st_atim.tv_sec, 1609459200 + 7200);
}

TEST_F(RecoveryTest, ShortFilesAndFiltersAndNoSecondRecoveryOver) {
  const fs::path out = outer_ / "out";
  // The image ends after cluster 7, so of gone.bin's clusters 7 and 8 only the first can be read:
  // 16384 of 32768 bytes. No item has the identifier 99, which makes orphan.bin an orphan.
  const std::vector<PartitionListing> partitions = {Partition({
      Entry(2, kRootId, "live dir", true),
      Entry(0x60000001, 2, "gone.bin", false, 2 * kCluster, {{7, 2}}, true),  // runs past the image
      Entry(0x60000002, 2, "here.bin", false, 10, {{0, 1}}),
      Entry(0x60000003, 99, "orphan.bin", false, 10, {{0, 1}}, true),
  })};
  const RecoverySummary deleted = Recover(image_, partitions, out.string(), Only::kDeleted);
  ASSERT_TRUE(deleted.error.empty()) << deleted.error;
  EXPECT_EQ(deleted.files, 2u);
  EXPECT_EQ(deleted.incomplete, 1u);
  EXPECT_EQ(fs::file_size(out / "1" / "live dir" / "gone.bin"), kCluster);
  // The live file is left out, yet its live folder is still made, because the deleted gone.bin
  // needs it.
  EXPECT_FALSE(fs::exists(out / "1" / "live dir" / "here.bin"));
  EXPECT_TRUE(fs::exists(out / "1" / "$OrphanFiles" / "orphan.bin"));
  const std::vector<nlohmann::json> lines = ReadLines(out / kRecoveredListName);
  ASSERT_EQ(lines.size(), 2u);
  // A short file is kept and listed with the bytes it did get, and its hash covers just those.
  EXPECT_EQ(lines[0]["status"], "short");
  EXPECT_EQ(lines[0]["written"], kCluster);
  EXPECT_EQ(lines[0]["sha256"], ShaOfClusters(7, kCluster));

  // Only::kAll would also take here.bin, so a second run that went ahead would not leave the list
  // at two lines. Lines added after the summary would fail in ReadLines as well.
  const RecoverySummary again = Recover(image_, partitions, out.string(), Only::kAll);
  EXPECT_FALSE(again.error.empty());
  EXPECT_EQ(ReadLines(out / kRecoveredListName).size(), 2u);
}

TEST_F(RecoveryTest, ManyFilesInManyFoldersComeOutInTreeOrderWithTheirNamesAndTimes) {
  // More files than one writer takes from a folder at a time, namesakes
  // among them, and a file too large to be held whole.
  ItemList items;
  std::int64_t nextFile = 0x60000001;
  for (std::int64_t folder = 2; folder <= 4; ++folder) {
    items.push_back(Entry(folder, kRootId, "folder " + std::to_string(folder), true));
    // The 2100 files take the identifiers up to 0x60000001 + 2099, so the two files named "same"
    // get + 2100 and + 2101. Sizes run from 1 to 40 bytes and starts go round all eight clusters,
    // so neighbours differ in content and a mix-up changes a hash.
    for (int i = 0; i < 700; ++i)
      items.push_back(Entry(nextFile++, folder, fmt::format("f{:04}.txt", i), false,
                            static_cast<std::uint64_t>(1 + i % 40), {{i % 8, 1}}));
  }
  items.push_back(Entry(nextFile++, 2, "same", false, 5, {{1, 1}}));
  items.push_back(Entry(5, 2, "same", true));
  items.push_back(Entry(nextFile++, 2, "same", false, 6, {{2, 1}}));
  // One byte over 2 MiB: 2097153 / 16384 is 128, and the added cluster holds the last byte. The
  // run is sparse, so the file can be larger than the 128 KiB image.
  constexpr std::uint64_t large = (2 << 20) + 1;
  items.push_back(
      Entry(nextFile++, 3, "large.bin", false, large, {{kSparseRun, large / kCluster + 1}}));
  const std::vector<PartitionListing> partitions = {Partition(std::move(items))};
  const fs::path out = outer_ / "out";
  const RecoverySummary summary = Recover(image_, partitions, out.string(), Only::kAll);
  ASSERT_TRUE(summary.error.empty() && summary.fatal.empty()) << summary.error << summary.fatal;
  // The three beyond the loop are the two files named "same" and large.bin; the folder "same" is
  // not counted.
  EXPECT_EQ(summary.complete, 3 * 700 + 3u);

  // The list follows the tree, one file after another.
  const FileTree& tree = partitions[0].tree;
  std::vector<std::string> expected;
  tree.Walk([&](std::size_t index) {
    // The orphans node is ruled out first, so ItemAt is not asked for it.
    if (index != FileTree::kOrphans && !tree.ItemAt(index).IsDirectory())
      expected.push_back(tree.PathOf(index));
  });
  const std::vector<nlohmann::json> lines = ReadLines(out / kRecoveredListName);
  ASSERT_EQ(lines.size(), expected.size());
  std::map<std::string, std::string> outputs;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["path"], expected[i]);
    const std::string output = lines[i]["output"].get<std::string>();
    // The path alone would not do as a key, as both files named "same" have the path "/folder
    // 2/same".
    outputs[lines[i]["path"].get<std::string>() + " " + lines[i]["id"].dump()] = output;
    const std::vector<std::uint8_t> bytes = test::ReadFile(out / output);
    EXPECT_EQ(mkimage::Sha256Hex(bytes), lines[i]["sha256"]) << output;
    EXPECT_EQ(bytes.size(), lines[i]["size"]) << output;
  }
  // Namesakes are numbered in the tree's order (by name, then identifier),
  // the folder among them.
  EXPECT_TRUE(fs::is_directory(out / "1" / "folder 2" / "same"));
  // The folder has identifier 5, below those of the files, so it keeps the plain name and the
  // files become ~2 and ~3.
  EXPECT_EQ(outputs.at("/folder 2/same " + std::to_string(0x60000001 + 2100)), "1/folder 2/same~2");
  EXPECT_EQ(outputs.at("/folder 2/same " + std::to_string(0x60000001 + 2101)), "1/folder 2/same~3");
  EXPECT_EQ(fs::file_size(out / "1" / "folder 3" / "large.bin"), large);

  // Times are set once nothing more changes them: on files, and on folders
  // after their files were made.
  for (const char* path :
       {"1/folder 2", "1/folder 4", "1/folder 3/large.bin", "1/folder 4/f0699.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat((out / path).c_str(), &st), 0) << path;
    // Only the modified time is checked, since the loop above has read every listed file and
    // reading may move the access time.
    EXPECT_EQ(st.st_mtim.tv_sec, 1609459200 + 3600) << path;
  }
}

}  // namespace
}  // namespace refsdig::host

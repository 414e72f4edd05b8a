// Recovery with hostile names and an OUTDIR that already holds things: no
// file is overwritten, nothing is written outside OUTDIR, and the list keeps
// the original names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "host/content_copy.h"
#include "host/recovery.h"
#include "host/sha256.h"
#include "tests/host/memory_image.h"
#include "tests/host/recovered_list.h"
#include "tests/host/temp_dir.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
using test::MemoryImage;
using test::Pattern;

constexpr std::uint64_t kCluster = 16384;
constexpr std::uint64_t k2021 = 132539328000000000ull;  // 2021-01-01 as a FILETIME
constexpr std::uint64_t kTicksPerSecond = 10000000;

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
  item.modified = k2021 + 3600 * kTicksPerSecond;
  item.accessed = k2021 + 7200 * kTicksPerSecond;
  return item;
}

// The file lines of a recovery's list.
std::vector<nlohmann::json> ReadLines(const fs::path& path) {
  const test::RecoveredList list = test::ReadRecoveredList(path.parent_path());
  EXPECT_TRUE(list.whole && list.summary);
  return list.files;
}

class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() : image_(Pattern(8 * kCluster)) {}

  PartitionListing Partition(std::vector<Item> items) {
    PartitionListing partition;
    partition.number = 1;
    partition.geometry = {0, kCluster};
    partition.tree = FileTree(std::move(items));
    return partition;
  }

  std::string ShaOfClusters(std::uint64_t first, std::uint64_t bytes) {
    Sha256 hash;
    const std::vector<std::uint8_t> all = Pattern(8 * kCluster);
    hash.Update(std::span(all).subspan(first * kCluster, bytes));
    return hash.FinishHex();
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
  std::set<std::string> outside;
  for (const fs::directory_entry& entry : fs::directory_iterator(outer_.Path()))
    outside.insert(entry.path().filename().string());
  EXPECT_EQ(outside, (std::set<std::string>{"out", "elsewhere"}));

  std::set<std::string> written;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file() && !entry.is_symlink())
      written.insert(fs::relative(entry.path(), out).string());
  EXPECT_EQ(written,
            (std::set<std::string>{"recovered.jsonl", "keep.txt", "1~2/a.txt", "1~2/a~2.txt",
                                   "1~2/.._.._escaped.txt", "1~2/_etc_passwd", "1~2/nul_name",
                                   "1~2/docs/_..", "1~2/_../deep.txt", "1~2/keep.txt"}));

  const std::vector<nlohmann::json> lines = ReadLines(out / kRecoveredListName);
  ASSERT_EQ(lines.size(), 8u);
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
  EXPECT_EQ(st.st_mtim.tv_sec, 1609459200 + 3600);
  EXPECT_EQ(st.st_atim.tv_sec, 1609459200 + 7200);
}

TEST_F(RecoveryTest, ShortFilesAndFiltersAndNoSecondRecoveryOver) {
  const fs::path out = outer_ / "out";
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
  EXPECT_FALSE(fs::exists(out / "1" / "live dir" / "here.bin"));
  EXPECT_TRUE(fs::exists(out / "1" / "$OrphanFiles" / "orphan.bin"));
  const std::vector<nlohmann::json> lines = ReadLines(out / kRecoveredListName);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["status"], "short");
  EXPECT_EQ(lines[0]["written"], kCluster);
  EXPECT_EQ(lines[0]["sha256"], ShaOfClusters(7, kCluster));

  const RecoverySummary again = Recover(image_, partitions, out.string(), Only::kAll);
  EXPECT_FALSE(again.error.empty());
  EXPECT_EQ(ReadLines(out / kRecoveredListName).size(), 2u);
}

}  // namespace
}  // namespace refsdig::host

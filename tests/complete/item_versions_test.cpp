// Every version of an item through the controller's version report, as a
// host reads it: old copies of a directory block give a file's earlier
// names, sizes and runs, exact copies fold into one version seen in each
// block, and a disk of endless copies stays bounded by the caps.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "registry/shared_registries.h"
#include "tests/complete/refs_builder.h"
#include "tests/complete/search_fixture.h"

namespace refsdig {
namespace {

using test::Bytes;
using test::DirectoryEntry;
using test::Disk;
using test::FileEntry;
using test::TableBlock;

constexpr std::uint64_t kDocs = 0x701;
constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint64_t kPerBlock = 16384 / kSectorSize;

struct Row {
  std::uint32_t number = 0, count = 0;
  std::string name;
  std::uint64_t size = 0, modified = 0;
  std::vector<std::uint64_t> blocks;  // as the places give them
  std::uint32_t placesNotKept = 0;
  bool chosen = false;
  std::vector<std::pair<std::int64_t, std::uint64_t>> runs;
  std::uint64_t sightingsNotKept = 0;
};

class CollectingVersions final : public IVersionReceiver {
 public:
  std::int32_t AddVersion(CSearchedPartitionInfo*, const ItemVersion* v) override {
    Row row{v->Number, v->VersionCount,  v->Name,        v->Size, v->ModificationTime,
            {},        v->PlacesNotKept, v->Chosen != 0, {},      v->SightingsNotKept};
    for (std::uint32_t i = 0; i < v->PlaceCount; ++i)
      row.blocks.push_back(v->Places[i].BlockNumber);
    for (std::uint32_t i = 0; i < v->RunCount; ++i)
      row.runs.emplace_back(v->Runs[i].Start, v->Runs[i].Length);
    // Each place's sector is where its block lies on this volume at 0.
    for (std::uint32_t i = 0; i < v->PlaceCount; ++i)
      EXPECT_EQ(v->Places[i].DeviceSector, v->Places[i].BlockNumber * kPerBlock);
    rows[v->Id].push_back(std::move(row));
    return stopAfter == 0 || ++given < stopAfter ? 1 : 0;
  }
  std::map<std::int64_t, std::vector<Row>> rows;
  std::uint64_t stopAfter = 0;
  std::uint64_t given = 0;
};

Bytes WithSequence(Bytes block, std::uint64_t sequence) {
  block.Put<std::uint64_t>(8, sequence);
  return block;
}

// The search over `disk` with versions kept (or not); the committed items'
// identifiers by name.
struct Searched {
  std::unique_ptr<test::MemoryDevice> device;
  test::TakingReceiver receiver;
  test::Controller controller;
  test::HostRecords records;
  CSearchedPartitionInfo* partition = nullptr;
  std::map<std::string, std::int64_t> ids;
};

void Search(Disk& disk, bool keep, Searched& s) {
  s.device =
      std::make_unique<test::MemoryDevice>(test::PadTo(disk.bytes, kSectorSize * 64), kSectorSize);
  test::MemoryDevice* device = s.device.get();
  s.controller = test::MakeController(*device, 64, &s.receiver);
  ASSERT_NE(s.controller->GetVersionReport(), nullptr);
  s.controller->GetVersionReport()->SetKeepVersions(keep ? 1 : 0);
  s.controller->Start();
  ASSERT_TRUE(
      test::FeedAll(*s.controller, static_cast<std::uint64_t>(device->GetSectorCount()), 64));
  PartitionList list;
  s.controller->GetFoundPartitions(list);
  s.controller->AssembleTrees(list);
  s.controller->Reset();
  s.records = test::Own(list);
  ASSERT_EQ(list.size(), 1u);
  s.partition = list[0];
  for (const auto& commit : s.receiver.commits)
    s.ids[commit.node->GetProperties()->GetName()] = commit.node->GetId();
}

class ItemVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetQuickResultCache();
    ResetIdRegistry();
  }
  void TearDown() override {
    ResetQuickResultCache();
    ResetIdRegistry();
  }
};

// a.txt went through four versions: a short first one (in blocks 70 and
// 71, an exact copy), two sizes written at the same time (the later
// checkpoint's last), and the current one; b.txt has one.
Disk HistoryDisk() {
  Disk disk(kSectorSize, 120 * kPerBlock);
  disk.At(0, test::BootSector(kSectorSize, 200 * kPerBlock));
  const auto docs = DirectoryEntry({kDocs, test::kRootObject, u"Docs"});
  const auto file = [](const std::u16string& name, std::uint64_t size, std::uint64_t time,
                       std::uint64_t run) {
    return FileEntry({kDocs, 1, name, size, 0x20, time, {{run, (size + 16383) / 16384}}});
  };
  disk.At(40 * kPerBlock,
          WithSequence(TableBlock(40, kDocs)
                           .Live(docs)
                           .Live(file(u"a.txt", 20000, 9, 100))
                           .Live(FileEntry({kDocs, 2, u"b.txt", 50, 0x20, 5, {{110, 1}}}))
                           .Build(),
                       30));
  for (std::uint64_t block : {70, 71})
    disk.At(block * kPerBlock,
            WithSequence(
                TableBlock(block, kDocs).Live(docs).Live(file(u"a.txt", 100, 1, 105)).Build(), 10));
  disk.At(72 * kPerBlock,
          WithSequence(TableBlock(72, kDocs).Live(docs).Live(file(u"a.txt", 5000, 5, 106)).Build(),
                       20));
  disk.At(73 * kPerBlock,
          WithSequence(TableBlock(73, kDocs).Live(docs).Live(file(u"a.txt", 6000, 5, 107)).Build(),
                       15));
  return disk;
}

TEST_F(ItemVersionsTest, ListsEveryVersionOnceInOrder) {
  Disk disk = HistoryDisk();
  Searched s;
  Search(disk, true, s);
  ASSERT_EQ(s.ids.count("a.txt"), 1u);
  IVersionReport& report = *s.controller->GetVersionReport();

  CollectingVersions a;
  EXPECT_EQ(report.ListItemVersions(s.partition, s.ids["a.txt"], &a), 4u);
  const std::vector<Row>& rows = a.rows[s.ids["a.txt"]];
  struct Expected {
    const char* name;
    std::uint64_t size, modified;
    std::vector<std::uint64_t> blocks;
    std::int64_t run;
    bool chosen;
  };
  const Expected expected[] = {
      {"a.txt", 100, 1, {70, 71}, 105, false},
      {"a.txt", 6000, 5, {73}, 107, false},  // same time: the earlier sequence first
      {"a.txt", 5000, 5, {72}, 106, false},
      {"a.txt", 20000, 9, {40}, 100, true},
  };
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].number, i + 1);
    EXPECT_EQ(rows[i].count, 4u);
    EXPECT_EQ(rows[i].name, expected[i].name);
    EXPECT_EQ(rows[i].size, expected[i].size);
    EXPECT_EQ(rows[i].modified, expected[i].modified);
    EXPECT_EQ(rows[i].blocks, expected[i].blocks);
    ASSERT_EQ(rows[i].runs.size(), 1u);
    EXPECT_EQ(rows[i].runs[0].first, expected[i].run);
    EXPECT_EQ(rows[i].chosen, expected[i].chosen);
    EXPECT_EQ(rows[i].sightingsNotKept, 0u);
  }

  // One version for an item seen once, and for the directory seen alike in
  // every block.
  CollectingVersions all;
  EXPECT_EQ(report.ListVersions(s.partition, &all), 6u);
  ASSERT_EQ(all.rows[s.ids["b.txt"]].size(), 1u);
  EXPECT_TRUE(all.rows[s.ids["b.txt"]][0].chosen);
  ASSERT_EQ(all.rows[s.ids["Docs"]].size(), 1u);
  EXPECT_EQ(all.rows[s.ids["Docs"]][0].blocks, (std::vector<std::uint64_t>{40, 70, 71, 72, 73}));

  // The receiver stops the listing; a record of no search lists nothing.
  CollectingVersions stopping;
  stopping.stopAfter = 2;
  EXPECT_EQ(report.ListVersions(s.partition, &stopping), 2u);
  CReFSSearchedPartitionInfo stranger(kSectorSize, 1);
  EXPECT_EQ(report.ListVersions(&stranger, &all), 0u);
  EXPECT_EQ(report.ListVersions(s.partition, nullptr), 0u);
}

TEST_F(ItemVersionsTest, KeepsNoneUnlessAskedAndForgetsThemAtStart) {
  Disk disk = HistoryDisk();
  Searched s;
  Search(disk, false, s);
  CollectingVersions none;
  EXPECT_EQ(s.controller->GetVersionReport()->ListVersions(s.partition, &none), 0u);
  // The chosen copy does not depend on whether versions are kept.
  EXPECT_EQ(s.ids.count("a.txt"), 1u);
  for (const auto& commit : s.receiver.commits) {
    if (commit.node->GetId() == s.ids["a.txt"]) {
      EXPECT_EQ(commit.node->GetProperties()->GetSize(), 20000u);
    }
  }
}

// Old copies of Docs that show files under former names, beside files that
// only look alike. Block 40 is the latest copy (sequence 30).
Disk RenamesDisk() {
  Disk disk(kSectorSize, 120 * kPerBlock);
  disk.At(0, test::BootSector(kSectorSize, 200 * kPerBlock));
  const auto docs = DirectoryEntry({kDocs, test::kRootObject, u"Docs"});
  const auto file = [](std::uint64_t value, const std::u16string& name, std::uint64_t size,
                       std::uint64_t time, std::uint64_t run) {
    return FileEntry({kDocs, value, name, size, 0x20, time, {{run, (size + 16383) / 16384}}});
  };
  const auto block = [&](std::uint64_t number, std::uint64_t sequence,
                         const std::vector<Bytes>& entries) {
    TableBlock table(number, kDocs);
    table.Live(docs);
    for (const Bytes& entry : entries) table.Live(entry);
    disk.At(number * kPerBlock, WithSequence(table.Build(), sequence));
  };
  block(40, 30,
        {file(1, u"b.txt", 20000, 9, 102), file(4, u"d.txt", 1000, 8, 120),
         file(7, u"h.txt", 500, 8, 141)});
  // a.txt is b.txt before a rename (the same record value) and a rewrite
  // that shrank it into new blocks: the larger former name is still only
  // a version.
  block(70, 10, {file(1, u"a.txt", 30000, 1, 100)});
  // c.txt has another value, but d.txt's creation time and first run.
  block(71, 11, {file(3, u"c.txt", 1000, 2, 120)});
  // Two deleted files with nothing in common but their directory.
  block(72, 12, {file(5, u"e.txt", 700, 3, 130)});
  block(73, 13, {file(6, u"f.txt", 800, 4, 131)});
  // One block lists value 7 under two names: it tells no file by.
  block(74, 14, {file(7, u"g.txt", 400, 5, 140), file(7, u"h.txt", 500, 5, 141)});
  return disk;
}

TEST_F(ItemVersionsTest, FormerNamesAreVersionsWhereTheEvidenceIsCertain) {
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "versions kept" : "versions not kept");
    ResetQuickResultCache();
    ResetIdRegistry();
    Disk disk = RenamesDisk();
    Searched s;
    Search(disk, keep, s);
    // A former name is no item of its own, whether or not versions are
    // kept; what looks alike without certain evidence stays apart.
    std::vector<std::string> committed;
    for (const auto& [name, id] : s.ids) committed.push_back(name);
    EXPECT_EQ(committed, (std::vector<std::string>{"Docs", "b.txt", "d.txt", "e.txt", "f.txt",
                                                   "g.txt", "h.txt"}));
    EXPECT_EQ(s.receiver.commits.size(), committed.size());
    if (!keep) continue;
    struct Expected {
      const char* item;
      std::vector<std::string> names;  // of its versions, oldest first
      std::uint64_t block;             // of the chosen one
    };
    const Expected expected[] = {
        {"b.txt", {"a.txt", "b.txt"}, 40}, {"d.txt", {"c.txt", "d.txt"}, 40},
        {"e.txt", {"e.txt"}, 72},          {"f.txt", {"f.txt"}, 73},
        {"g.txt", {"g.txt"}, 74},          {"h.txt", {"h.txt", "h.txt"}, 40},
    };
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.item);
      CollectingVersions versions;
      s.controller->GetVersionReport()->ListItemVersions(s.partition, s.ids[e.item], &versions);
      const std::vector<Row>& rows = versions.rows[s.ids[e.item]];
      std::vector<std::string> names;
      for (const Row& row : rows) names.push_back(row.name);
      EXPECT_EQ(names, e.names);
      ASSERT_FALSE(rows.empty());
      EXPECT_TRUE(rows.back().chosen);
      EXPECT_EQ(rows.back().blocks, (std::vector<std::uint64_t>{e.block}));
    }
  }
}

TEST_F(ItemVersionsTest, ThousandsOfFormerNamesJoinWithinTheCap) {
  // 2000 old copies of Docs, each showing the file under a name of its
  // own: one item, the cap of versions kept, the rest counted.
  constexpr std::uint64_t kNames = 2000;
  Disk disk(kSectorSize, (kNames + 60) * kPerBlock);
  disk.At(0, test::BootSector(kSectorSize, (kNames + 60) * kPerBlock));
  const auto docs = DirectoryEntry({kDocs, test::kRootObject, u"Docs"});
  for (std::uint64_t i = 0; i < kNames; ++i) {
    const std::uint64_t block = 50 + i;
    const std::string digits = std::to_string(i);
    const std::u16string name = u"n" + std::u16string(digits.begin(), digits.end()) + u".txt";
    disk.At(block * kPerBlock,
            WithSequence(TableBlock(block, kDocs)
                             .Live(docs)
                             .Live(FileEntry({kDocs, 1, name, 10, 0x20, i, {{40 + i % 2, 1}}}))
                             .Build(),
                         i + 1));
  }
  Searched s;
  Search(disk, true, s);
  ASSERT_EQ(s.receiver.commits.size(), 2u) << "Docs and one file";
  // The name the last block listed.
  ASSERT_EQ(s.ids.count("n1999.txt"), 1u);
  CollectingVersions versions;
  s.controller->GetVersionReport()->ListItemVersions(s.partition, s.ids["n1999.txt"], &versions);
  const std::vector<Row>& rows = versions.rows[s.ids["n1999.txt"]];
  ASSERT_EQ(rows.size(), kVersionsKeptPerItem);
  EXPECT_EQ(rows[0].sightingsNotKept, kNames - kVersionsKeptPerItem);
  EXPECT_TRUE(rows.back().chosen);
  EXPECT_EQ(rows.back().name, "n1999.txt");
}

TEST_F(ItemVersionsTest, EndlessCopiesOfOneBlockStayBounded) {
  // 1500 blocks alike but for their numbers, then 100 with a time of their
  // own each: one version seen in 1500 places, and the distinct ones up to
  // the cap.
  constexpr std::uint64_t kCopies = 1500, kVariants = 100;
  Disk disk(kSectorSize, (kCopies + kVariants + 60) * kPerBlock);
  disk.At(0, test::BootSector(kSectorSize, (kCopies + kVariants + 60) * kPerBlock));
  const auto docs = DirectoryEntry({kDocs, test::kRootObject, u"Docs"});
  for (std::uint64_t i = 0; i < kCopies + kVariants; ++i) {
    const std::uint64_t block = 50 + i;
    const std::uint64_t time = i < kCopies ? 1 : i;
    disk.At(block * kPerBlock, TableBlock(block, kDocs)
                                   .Live(docs)
                                   .Live(FileEntry({kDocs, 1, u"a.txt", 10, 0x20, time, {{40, 1}}}))
                                   .Build());
  }
  Searched s;
  Search(disk, true, s);
  CollectingVersions versions;
  s.controller->GetVersionReport()->ListItemVersions(s.partition, s.ids["a.txt"], &versions);
  const std::vector<Row>& rows = versions.rows[s.ids["a.txt"]];
  ASSERT_EQ(rows.size(), kVersionsKeptPerItem);
  EXPECT_EQ(rows[0].modified, 1u);
  EXPECT_EQ(rows[0].blocks.size(), kPlacesKeptPerVersion);
  EXPECT_EQ(rows[0].placesNotKept, kCopies - kPlacesKeptPerVersion);
  EXPECT_EQ(rows[0].sightingsNotKept, kVariants - (kVersionsKeptPerItem - 1));
  // Docs, the same in every block, is one version too.
  CollectingVersions docsVersions;
  s.controller->GetVersionReport()->ListItemVersions(s.partition, s.ids["Docs"], &docsVersions);
  ASSERT_EQ(docsVersions.rows[s.ids["Docs"]].size(), 1u);
  EXPECT_EQ(docsVersions.rows[s.ids["Docs"]][0].placesNotKept,
            kCopies + kVariants - kPlacesKeptPerVersion);
}

}  // namespace
}  // namespace refsdig

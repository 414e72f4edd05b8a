#include <gtest/gtest.h>

#include <string>

#include "complete/scan_table_decoder.h"
#include "format/block_buffer.h"
#include "tests/complete/node_fixture.h"
#include "tests/complete/refs_builder.h"
#include "tests/complete/taking_receiver.h"

namespace refsdig {
namespace {

using test::Bytes;
using test::DirectoryEntry;
using test::FileEntry;
using test::TableBlock;

constexpr std::uint64_t kDocs = 0x701;
constexpr std::uint64_t kBlockNumber = 50;

class ScanTableDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.SetReceiver(&receiver);
    current.SetCandidate(test::MakePartition(0));
  }
  void TearDown() override {
    const auto published = store.CollectPartitions();
    records = test::Own(std::vector<CSearchedPartitionInfo*>(published.begin(), published.end()));
    current.Clear();
    store.ReleaseUnpublished();
  }

  Status Decode(const Bytes& block, std::uint32_t deleted) {
    CReFSBlockHeader header;
    EXPECT_EQ(DecodeAt(ByteView(block.data(), block.size()), header, 0), 1);
    return ScanTableDecoder(context).DecodeTableBlock(header, ByteView(block.data(), block.size()),
                                                      deleted);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (CFileNode* node : receiver.added) names.emplace_back(node->GetProperties()->GetName());
    return names;
  }
  std::vector<int> DeletedFlags() const {
    std::vector<int> flags;
    for (CFileNode* node : receiver.added) flags.push_back(node->GetProperties()->IsDeleted());
    return flags;
  }
  std::uint64_t IdOfDocs() { return *ids.NodeIdForObject(kDocs); }
  // Docs goes over, so that what is found in it goes over at once.
  void PublishDocs() {
    ASSERT_TRUE(current.Register(store));
    ASSERT_TRUE(store.AddFoundNode(test::MakeNode({static_cast<std::int64_t>(IdOfDocs()), 1, true}),
                                   current.Get()));
    receiver.added.clear();
  }
  // A new search over a new candidate.
  void Fresh() {
    const auto published = store.CollectPartitions();
    for (CReFSSearchedPartitionInfo* r : published) records.emplace_back(r);
    store.StartOver();
    ids.Reset();
    receiver.added.clear();
    current.SetCandidate(test::MakePartition(0));
  }
  std::int64_t FoundFiles() const { return current.Get()->FoundFiles; }

  test::TakingReceiver receiver;
  ScanResultStore store;
  CurrentPartition current;
  DamageCounts damage;
  QuickResultCache cache;
  IdRegistry ids;
  ScanContext context{512, 32, current, store, damage, cache, ids};
  test::HostRecords records;
};

Bytes DocsBlock() {
  return TableBlock(kBlockNumber, kDocs)
      .Live(DirectoryEntry({kDocs, test::kRootObject, u"Docs"}))
      .Live(FileEntry({kDocs, 1, u"a.txt", 1000, 0x20, 0, {{100, 1}}}))
      .Slack(FileEntry({kDocs, 2, u"old.txt", 2000, 0x20, 0, {{200, 1}}}))
      .Build();
}

TEST_F(ScanTableDecoderTest, MakesSightingsOfLiveAndDeletedEntries) {
  ASSERT_EQ(Decode(DocsBlock(), 0), kOk);
  // Without a quick search result nothing counts as live.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Docs", "a.txt", "old.txt"}));
  EXPECT_EQ(DeletedFlags(), (std::vector<int>{1, 1, 1}));
  ASSERT_EQ(receiver.added.size(), 3u);
  EXPECT_EQ(receiver.added[0]->GetParentId(), 1);
  EXPECT_EQ(receiver.added[1]->GetParentId(), receiver.added[0]->GetId());
  EXPECT_EQ(test::RunsOf(receiver.added[1]),
            (std::vector<std::pair<std::int64_t, std::uint64_t>>{{100, 1}}));
  EXPECT_EQ(receiver.added[1]->GetProperties()->GetSize(), 1000u);
  EXPECT_EQ(receiver.added[0]->GetProperties()->GetAttributes(), 0x10);

  // Live entries were carved out of the slack: each was found once.
  // The first node registered the candidate, which counted what it found
  // and grew to the furthest run: (200 + 1) / 32 + 1 blocks.
  CReFSSearchedPartitionInfo* partition = current.Get();
  EXPECT_TRUE(current.IsRegistered());
  EXPECT_EQ(receiver.rootCalls, 1);
  EXPECT_EQ(partition->FoundDirectories, 1);
  EXPECT_EQ(partition->FoundFiles, 2);
  EXPECT_EQ(partition->BlockCount, 7u);
  EXPECT_EQ(partition->SizeInSectors, 7u * 32);
}

TEST_F(ScanTableDecoderTest, TellsLiveFromDeletedByTheQuickSearch) {
  const std::uint64_t docs = IdOfDocs();
  cache.AddLiveId(docs);
  ASSERT_EQ(Decode(DocsBlock(), 0), kOk);
  // a.txt was not seen live, old.txt lies in slack.
  EXPECT_EQ(DeletedFlags(), (std::vector<int>{0, 1, 1}));

  // A deleted copy of what the quick search saw live adds nothing; the
  // files are further sightings.
  receiver.added.clear();
  ASSERT_EQ(Decode(DocsBlock(), 1), kOk);
  EXPECT_TRUE(receiver.added.empty());
  EXPECT_EQ(current.Get()->FoundDirectories, 1);
  EXPECT_EQ(FoundFiles(), 4);
}

TEST_F(ScanTableDecoderTest, RefusesBlocksWithoutATableNode) {
  Bytes noTable = DocsBlock();
  noTable.Put<std::uint16_t>(52, 7);
  EXPECT_EQ(Decode(noTable, 0), kBlockTableHeaderInvalid);
  Bytes noNode = DocsBlock();
  noNode.Put<std::uint32_t>(TableBlock::kNodeAt, 33);
  EXPECT_EQ(Decode(noNode, 0), kBlockNodeHeaderInvalid);
  EXPECT_TRUE(receiver.added.empty());
}

TEST_F(ScanTableDecoderTest, ADeletedRecycleBinEndsItsBlock) {
  const Bytes bin = DirectoryEntry({0x702, test::kRootObject, u"$RECYCLE.BIN"});
  const Bytes file = FileEntry({kDocs, 1, u"after", 10, 0x20, 0, {{5, 1}}});
  PublishDocs();
  // Met in a deleted block: nothing of the block is decoded after it.
  ASSERT_EQ(Decode(TableBlock(kBlockNumber, kDocs).Live(bin).Live(file).Build(), 1), kOk);
  EXPECT_TRUE(receiver.added.empty());
  // Met in slack: the slack after it is abandoned; live entries before stay.
  ASSERT_EQ(Decode(TableBlock(kBlockNumber, kDocs).Live(file).Slack(bin).Slack(file).Build(), 0),
            kOk);
  EXPECT_EQ(Names(), (std::vector<std::string>{"after"}));
  // A live one is a directory like any other.
  receiver.added.clear();
  ASSERT_EQ(Decode(TableBlock(kBlockNumber, kDocs).Live(bin).Build(), 0), kOk);
  EXPECT_EQ(Names(), (std::vector<std::string>{"$RECYCLE.BIN"}));
}

TEST_F(ScanTableDecoderTest, AppliesTheDirectoryRules) {
  const std::uint64_t kOther = 0x710;
  struct Case {
    const char* name;
    test::DirectoryFields directory;
    std::uint32_t deleted;
    std::size_t nodes;
  };
  const Case kCases[] = {
      {"two name elements", {kDocs, test::kRootObject, u"Docs"}, 0, 1},
      {"one name element", {kDocs, test::kRootObject, u"Docs", 0, 0, 1}, 0, 0},
      {"three name elements", {kDocs, test::kRootObject, u"Docs", 0, 0, 3}, 0, 0},
      {"live system directory at the root",
       {kDocs, test::kRootObject, u"System Volume Information"},
       0,
       0},
      {"deleted system directory at the root",
       {kDocs, test::kRootObject, u"System Volume Information"},
       1,
       1},
      {"system directory elsewhere", {kDocs, kOther, u"System Volume Information"}, 0, 1},
  };
  for (const Case& c : kCases) {
    Fresh();
    ASSERT_TRUE(current.Register(store));
    // The parent goes over first, so that a decoded node goes over at once.
    const auto parent = *ids.NodeIdForObject(c.directory.parentObjectId);
    if (parent != 1) {
      ASSERT_TRUE(store.AddFoundNode(test::MakeNode({static_cast<std::int64_t>(parent), 1, true}),
                                     current.Get()));
    }
    receiver.added.clear();
    ASSERT_EQ(Decode(TableBlock(kBlockNumber, kDocs).Live(DirectoryEntry(c.directory)).Build(),
                     c.deleted),
              kOk);
    EXPECT_EQ(receiver.added.size(), c.nodes) << c.name;
  }
}

TEST_F(ScanTableDecoderTest, FileRunsMustHoldTheFile) {
  // 100000 bytes in one 16 KiB block: not its runs; the node is made.
  const Bytes block = TableBlock(kBlockNumber, kDocs)
                          .Live(FileEntry({kDocs, 1, u"big", 100000, 0x20, 0, {{40, 1}}}))
                          .Build();
  PublishDocs();
  ASSERT_EQ(Decode(block, 0), kOk);
  ASSERT_EQ(receiver.added.size(), 1u);
  EXPECT_TRUE(test::RunsOf(receiver.added[0]).empty());
  EXPECT_EQ(receiver.added[0]->GetProperties()->GetSize(), 100000u);
}

TEST_F(ScanTableDecoderTest, JoinsChildExtentBlocksToTheirFiles) {
  // The file's extent table refers to blocks 60 and 61; block 60 holds
  // extent records and is met on its own, and so is 61; a second decode
  // of 61 replaces its runs.
  const Bytes file = TableBlock(kBlockNumber, kDocs)
                         .Live(FileEntry({kDocs, 1, u"split", 3 * 16384, 0x20, 0, {}, {60, 61}}))
                         .Build();
  ASSERT_EQ(Decode(file, 0), kOk);
  const Bytes child60 = TableBlock(60, kDocs)
                            .Live(test::ExtentRecord(300, 1))
                            .Live(test::ExtentRecord(301, 1))
                            .Slack(FileEntry({kDocs, 9, u"hidden", 10, 0x20, 0, {{1, 1}}}))
                            .Build();
  ASSERT_EQ(Decode(child60, 0), kOk);
  ASSERT_EQ(Decode(TableBlock(61, kDocs).Live(test::ExtentRecord(500, 7)).Build(), 0), kOk);
  ASSERT_EQ(Decode(TableBlock(61, kDocs).Live(test::ExtentRecord(302, 1)).Build(), 0), kOk);
  // The slack of an extent block is not searched.
  ASSERT_EQ(receiver.added.size(), 0u);  // the file waits for its directory

  CReFSSearchedPartitionInfo* partition = current.Get();
  ASSERT_TRUE(store.AddFoundNode(test::MakeNode({static_cast<std::int64_t>(IdOfDocs()), 1, true}),
                                 partition));
  ASSERT_EQ(receiver.added.size(), 2u);
  EXPECT_TRUE(test::RunsOf(receiver.added[1]).empty());
  store.AssembleTree(*partition, cache);
  ASSERT_EQ(receiver.commits.size(), 2u);
  EXPECT_EQ(test::RunsOf(receiver.commits[1].node),
            (std::vector<std::pair<std::int64_t, std::uint64_t>>{{300, 3}}));
}

TEST_F(ScanTableDecoderTest, DecodesAnEntryNamedTwiceOnce) {
  Bytes block = TableBlock(kBlockNumber, kDocs)
                    .Live(DirectoryEntry({kDocs, test::kRootObject, u"Docs"}))
                    .Live(FileEntry({kDocs, 1, u"a.txt", 10, 0x20, 0, {{1, 1}}}))
                    .Build();
  // Both key index elements name the file entry.
  const std::uint32_t indexStart = block.Get<std::uint32_t>(TableBlock::kNodeAt + 16);
  block.Put<std::uint32_t>(TableBlock::kNodeAt + indexStart,
                           block.Get<std::uint32_t>(TableBlock::kNodeAt + indexStart + 4));
  block.Put<std::uint32_t>(TableBlock::kNodeAt + 20, 2);
  ASSERT_EQ(Decode(block, 0), kOk);
  // The directory entry, no longer listed, is found in slack.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Docs", "a.txt"}));
  EXPECT_EQ(FoundFiles(), 1);
}

}  // namespace
}  // namespace refsdig

/*
 * Checks how WalkTableNode goes through one table block and how ClassifyKey sorts an entry's key.
 * The blocks are built in memory, and some cases overwrite single header or index fields before
 * the walk. A Recorder receives the walk's callbacks: its verdicts steer the walk, and the offers
 * it keeps, in order, are what the cases compare.
 */
#include "table/table_node.h"

#include <gtest/gtest.h>

#include <vector>

#include "table/table_keys.h"
#include "tests/complete/refs_builder.h"

namespace refsdig {
namespace {

using test::Bytes;
using test::TableBlock;

constexpr std::uint64_t kObject = 0x701;

// An entry whose 8-byte key holds `key`, with a value of 8 bytes.
Bytes KeyEntry(std::uint64_t key) { return test::Entry(test::NumberKey(key), Bytes(8)); }

ByteView View(const Bytes& block) { return ByteView(block.data(), block.size()); }

// Records what the walk offers, and answers with a verdict per key value.
struct Recorder {
  struct Offer {
    std::uint64_t key;
    bool inSlack;
    bool operator==(const Offer&) const = default;
  };
  std::vector<Offer> offers;
  std::vector<std::uint64_t> others;
  std::uint64_t stopAt = 0;        // the key whose entry ends the block
  std::uint64_t unrecognised = 0;  // the key whose entry stays slack
  bool searchSlack = true;

  // The offer is stored before the verdict, so an entry that stops the walk still appears in
  // `offers`. An entry without a key value counts as 0. The default 0 of `stopAt` and
  // `unrecognised` means none, because the blocks walked here hold nonzero keys. Stopping wins
  // when both name the same key.
  EntryVerdict Entry(const TableEntry& entry) {
    const std::uint64_t key = entry.key.value_or(0);
    offers.push_back({key, entry.inSlack});
    if (key == stopAt) return EntryVerdict::StopBlock;
    return key == unrecognised ? EntryVerdict::Unrecognised : EntryVerdict::Recognised;
  }
  // Keeps the element's position and drops the reason; the tests compare only how many there were.
  void OtherElement(std::uint64_t at, const FieldRefusal&) { others.push_back(at); }
  bool SearchSlack(std::uint64_t) { return searchSlack; }
};

// The key tells where an entry lies: 0x1001 to 0x1003 are live, 0x2001 is a remnant in the free
// space.
Bytes ThreeLiveOneDeleted() {
  return TableBlock(50, kObject)
      .Live(KeyEntry(0x1001))
      .Live(KeyEntry(0x1002))
      .Live(KeyEntry(0x1003))
      .Slack(KeyEntry(0x2001))
      .Build();
}

TEST(WalkTableNode, OffersLiveEntriesThenTheRemnantsInTheFreeSpace) {
  struct Case {
    const char* name;
    std::uint64_t stopAt, unrecognised;
    bool searchSlack;
    TableNodeEnd end;
    std::vector<Recorder::Offer> offers;
  };
  const Case kCases[] = {
      {"all recognised",
       0,
       0,
       true,
       TableNodeEnd::Decoded,
       {{0x1001, false}, {0x1002, false}, {0x1003, false}, {0x2001, true}}},
      // An entry not recognised stays free and is met again in the slack,
      // after the range behind the last live entry: front parts split off
      // by carving are searched last.
      {"one unrecognised",
       0,
       0x1002,
       true,
       TableNodeEnd::Decoded,
       {{0x1001, false}, {0x1002, false}, {0x1003, false}, {0x2001, true}, {0x1002, true}}},
      {"no slack wanted",
       0,
       0,
       false,
       TableNodeEnd::Decoded,
       {{0x1001, false}, {0x1002, false}, {0x1003, false}}},
      {"stopped by a live entry",
       0x1002,
       0,
       true,
       TableNodeEnd::Stopped,
       {{0x1001, false}, {0x1002, false}}},
      {"stopped in the slack",
       0x2001,
       0,
       true,
       TableNodeEnd::Stopped,
       {{0x1001, false}, {0x1002, false}, {0x1003, false}, {0x2001, true}}},
  };
  // One block serves all the cases, since they differ only in the recorder's answers.
  const Bytes block = ThreeLiveOneDeleted();
  for (const Case& c : kCases) {
    Recorder recorder;
    recorder.stopAt = c.stopAt;
    recorder.unrecognised = c.unrecognised;
    recorder.searchSlack = c.searchSlack;
    EXPECT_EQ(WalkTableNode(View(block), recorder), c.end) << c.name;
    EXPECT_EQ(recorder.offers, c.offers) << c.name;
  }
}

TEST(WalkTableNode, BoundsTheKeyIndexAndOffersEachEntryOnce) {
  // A constant, so the lambdas below can use it without capturing it. A capture would keep them
  // from converting to the plain function pointer in Case.
  const std::size_t node = TableBlock::kNodeAt;
  struct Case {
    const char* name;
    // Changes the node header's index start at 16, count at 20 or end at 24, or the 4-byte
    // elements themselves. The three elements lie at 0, 4 and 8 from the start, so an end of 12 is
    // one past the last, while an end of 4 is the second element's position and that element is
    // still taken.
    void (*breakIt)(Bytes&);
    std::vector<std::uint64_t> liveKeys;
    std::size_t others;
  };
  const Case kCases[] = {
      {"as written", [](Bytes&) {}, {0x1001, 0x1002, 0x1003}, 0},
      // Windows writes the end one past the last element; the count bounds
      // the walk then.
      {"index end one past the last element",
       [](Bytes& b) { b.Put<std::uint32_t>(node + 24, b.Get<std::uint32_t>(node + 16) + 12); },
       {0x1001, 0x1002, 0x1003},
       0},
      {"index end before the third element",
       [](Bytes& b) { b.Put<std::uint32_t>(node + 24, b.Get<std::uint32_t>(node + 16) + 4); },
       {0x1001, 0x1002},
       0},
      {"the first element named again by the second",
       [](Bytes& b) {
         // Both elements now name the entry of 0x1001, which must be offered once. No element
         // names 0x1002 any more, and the repeat does not count among the others.
         const std::uint32_t index = b.Get<std::uint32_t>(node + 16);
         b.Put<std::uint32_t>(node + index + 4, b.Get<std::uint32_t>(node + index));
       },
       {0x1001, 0x1003},
       0},
      {"an element count of 2^32 - 1",
       [](Bytes& b) { b.Put<std::uint32_t>(node + 20, 0xFFFFFFFF); },
       {0x1001, 0x1002, 0x1003},
       0},
      {"an element past the block",
       [](Bytes& b) { b.Put<std::uint32_t>(node + b.Get<std::uint32_t>(node + 16), 0xFFFFFF00); },
       {0x1002, 0x1003},
       1},
  };
  for (const Case& c : kCases) {
    Bytes block = ThreeLiveOneDeleted();
    c.breakIt(block);
    Recorder recorder;
    // With the slack search off, an entry that the changed index no longer names cannot turn up a
    // second time as a remnant, so `offers` shows what the index alone yields.
    recorder.searchSlack = false;
    // A bad element or bound does not end the walk as refused: it passes over the element and goes
    // on to the next.
    EXPECT_EQ(WalkTableNode(View(block), recorder), TableNodeEnd::Decoded) << c.name;
    std::vector<std::uint64_t> keys;
    for (const auto& offer : recorder.offers) keys.push_back(offer.key);
    EXPECT_EQ(keys, c.liveKeys) << c.name;
    EXPECT_EQ(recorder.others.size(), c.others) << c.name;
  }
}

TEST(WalkTableNode, TellsWhichHeaderRefusedTheBlock) {
  Bytes noTable = ThreeLiveOneDeleted();
  noTable.Put<std::uint32_t>(48, 0);  // the table header's length
  Bytes noNode = ThreeLiveOneDeleted();
  noNode.Put<std::uint32_t>(TableBlock::kNodeAt, 0);  // the node header's length
  // Both walks share this recorder, so the check at the end shows that neither offered an entry.
  Recorder recorder;
  EXPECT_EQ(WalkTableNode(View(noTable), recorder), TableNodeEnd::TableHeaderRefused);
  EXPECT_EQ(WalkTableNode(View(noNode), recorder), TableNodeEnd::NodeHeaderRefused);
  EXPECT_TRUE(recorder.offers.empty());
}

TEST(ClassifyKey, NamesWhatEachKeyValueIs) {
  // The key's width matters as well as its value: kKeyBlockReference in a 24-byte key is a block
  // reference, while the same number in an 8-byte key is Other.
  Bytes referenceKey(24);
  referenceKey.Put<std::uint64_t>(0, kKeyBlockReference);
  struct Case {
    const char* name;
    Bytes entry;
    EntryKey kind;
  };
  const Case kCases[] = {
      {"directory metadata", KeyEntry(kKeyDirectoryMetadata), EntryKey::DirectoryMetadata},
      {"volume label", KeyEntry(kKeyVolumeLabel), EntryKey::VolumeLabel},
      {"volume-wide", KeyEntry(0x530), EntryKey::VolumeWide},
      {"block reference, 24-byte key", test::Entry(referenceKey, test::BlockReference(40)),
       EntryKey::BlockReference},
      {"block reference value, 8-byte key", KeyEntry(kKeyBlockReference), EntryKey::Other},
      {"a name", test::Entry(Bytes(6), Bytes(8)), EntryKey::Other},
  };
  for (const Case& c : kCases) {
    const auto entry = DecodeTableEntry(View(c.entry), 0, false);
    // Stops here on a failed decode, because the next line dereferences the entry.
    ASSERT_TRUE(entry) << c.name;
    EXPECT_EQ(ClassifyKey(*entry), c.kind) << c.name;
  }
}

}  // namespace
}  // namespace refsdig

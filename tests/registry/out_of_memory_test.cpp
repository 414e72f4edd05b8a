// Memory that runs out at each allocation in turn: the operation then
// refuses as it says, no exception escapes, and nothing is half done.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "format/name_info.h"
#include "format/name_key.h"
#include "format/utf16_name.h"
#include "registry/id_registry.h"
#include "registry/name_arena.h"
#include "registry/partition_record.h"
#include "registry/quick_result_cache.h"
#include "tests/registry/failing_allocator.h"
#include "tests/registry/record_fixture.h"
#include "tests/support/bytes.h"

namespace refsdig {
namespace {

// A name too long for any string's inline buffer, so that it must be
// allocated.
const std::string kLongName(100, 'n');
// One the registries' name arenas give an allocation of its own, so that
// keeping it asks for memory even while a chunk has room.
const std::string kOwnAllocationName(NameArena::kOwnAllocationBytes, 'n');
// An upper bound on the allocations the registry test tries. Its loop leaves earlier, at the first
// pass in which no allocation was refused.
constexpr std::size_t kEnoughAllocations = 64;

TEST(OutOfMemory, RecordMakersAnswerNone) {
  CReFSSearchedPartitionInfo record;
  test::FillRecord(record);
  test::Bytes b(CReFSDBR::kSize);
  // A boot sector that parses: 6400 sectors of 512 bytes, 128 to a cluster. The makers below
  // therefore have valid input, and only the lack of memory can make them answer null.
  b.PutText(3, "ReFS").PutText(16, "FSRS").Put<std::uint16_t>(20, 512);
  b.Put<std::int64_t>(24, 6400).Put<std::uint32_t>(32, 512).Put<std::uint32_t>(36, 128);
  CReFSDBR boot;
  ASSERT_EQ(boot.Parse(ByteView(b.data(), b.size())), 1);

  // Results are kept in plain bools and checked after the inner scope, because a failing
  // expectation builds its message from memory the limit would refuse.
  bool copied, fromBoot, fromBlock;
  {
    test::AllocationLimit none(0);
    copied = CopyRecord(record) != nullptr;
    fromBoot = MakeRecordFromBootSector(512, 0, boot, 0) != nullptr;
    // Block 100 at sector 6400 would put the volume's start at 6400 - 100 * 32 = 3200, so the
    // arguments alone give no reason to refuse.
    fromBlock = MakeRecordFromBlock(512, 6400, 100) != nullptr;
  }
  EXPECT_FALSE(copied);
  EXPECT_FALSE(fromBoot);
  EXPECT_FALSE(fromBlock);
}

TEST(OutOfMemory, CacheRefusesEntriesAndKeepsWhatItHad) {
  QuickResultCache cache;
  ASSERT_TRUE(cache.SetNodeName(1, kOwnAllocationName));
  CReFSSearchedPartitionInfo record;
  cache.SetPartitionCopy(&record);
  ASSERT_NE(cache.PartitionCopy(), nullptr);

  // Built before the limit starts, so the refusal met later belongs to the cache and not to this
  // string.
  const std::string otherName(NameArena::kOwnAllocationBytes + 100, 'r');
  bool liveId, liveBlock, renamed, newName, taken;
  {
    test::AllocationLimit none(0);
    liveId = cache.AddLiveId(5);
    liveBlock = cache.AddLiveBlock(50);
    renamed = cache.SetNodeName(1, otherName);
    newName = cache.SetNodeName(2, kOwnAllocationName);
    // Must come before the SetPartitionCopy below, which drops the held copy. After it, null would
    // prove nothing about memory.
    taken = cache.TakePartitionCopy() != nullptr;
    cache.SetPartitionCopy(&record);
  }
  EXPECT_FALSE(liveId);
  EXPECT_FALSE(cache.IsLiveId(5));
  EXPECT_FALSE(liveBlock);
  EXPECT_FALSE(cache.IsLiveBlock(50));
  EXPECT_FALSE(renamed);
  ASSERT_TRUE(cache.FindNodeName(1));
  EXPECT_EQ(*cache.FindNodeName(1), kOwnAllocationName);
  EXPECT_FALSE(newName);
  EXPECT_FALSE(cache.FindNodeName(2)) << "no empty name stands in for the lost one";
  EXPECT_FALSE(taken);
  // Still true although both additions failed and the copy is gone by now.
  EXPECT_TRUE(cache.HasResults());
  EXPECT_EQ(cache.PartitionCopy(), nullptr) << "the old copy is replaced, by none";
}

TEST(OutOfMemory, RegistryUsesUpNoIdentifierItCouldNotRecord) {
  // Each pass starts with a fresh registry and lets one more allocation succeed, so the refusal
  // moves through every allocation the two calls make.
  for (std::size_t successes = 0; successes < kEnoughAllocations; ++successes) {
    IdRegistry ids;
    std::optional<std::uint64_t> directory, file;
    bool refused;
    {
      test::AllocationLimit limit(successes);
      directory = ids.NodeIdForObject(0x701);
      file = ids.FileNodeId(0x701, 9, kOwnAllocationName);
      refused = limit.Refused();
    }
    // Whatever was not recorded gave nothing away: the next identifiers
    // are still the first ones.
    EXPECT_EQ(ids.NodeIdForObject(0x701), 2u) << successes;
    // Holds in both cases: a recorded file answers with its old identifier, and one that was not
    // recorded now receives the first number, still unused.
    EXPECT_EQ(ids.FileNodeId(0x701, 9, kOwnAllocationName), 0x60000001u) << successes;
    if (directory) {
      EXPECT_EQ(*directory, 2u) << successes;
    }
    if (file) {
      EXPECT_EQ(*file, 0x60000001u) << successes;
    }
    if (!refused) {
      EXPECT_TRUE(directory && file) << successes;
      break;
    }
  }
}

TEST(OutOfMemory, NameKeysStayAcceptedAndNameInfoValuesAreRefused) {
  // Four header bytes, then 100 UTF-16 units of two bytes each, make a key of 204 bytes. The
  // lengths are handed to the parsers only after the names are in place.
  test::Bytes key(4);
  key.Put<std::uint16_t>(0, 0x30).Put<std::uint16_t>(2, 1);
  test::Bytes value(CReFSDirNameInfoValue::kNameAt);
  for (std::size_t i = 0; i < kLongName.size(); ++i) {
    key.Put<char16_t>(4 + 2 * i, u'k');
    value.Put<char16_t>(CReFSDirNameInfoValue::kNameAt + 2 * i, u'v');
  }
  CSubEntryIdentifier nameKey;
  nameKey.SetLength(static_cast<std::uint32_t>(key.size()));
  CReFSDirNameInfoValue nameInfo;
  nameInfo.SetLength(static_cast<std::uint32_t>(value.size()));

  std::int32_t keyResult, valueResult;
  bool converted;
  {
    test::AllocationLimit none(0);
    keyResult = nameKey.Parse(ByteView(key.data(), key.size()));
    valueResult = nameInfo.Parse(ByteView(value.data(), value.size()));
    converted = ConvertNameToUtf8(ByteView(value.data(), value.size())).has_value();
  }
  // The two parsers differ under the same shortage: the key is accepted with an empty name, the
  // value is refused with 0.
  EXPECT_EQ(keyResult, 1);
  EXPECT_EQ(nameKey.GetName(), "");
  EXPECT_EQ(valueResult, 0);
  EXPECT_FALSE(converted);

  // The same parser object is used again, so a failed conversion must not stick to it.
  ASSERT_EQ(nameKey.Parse(ByteView(key.data(), key.size())), 1);
  EXPECT_EQ(nameKey.GetName(), std::string(kLongName.size(), 'k')) << "memory back, name back";
}

}  // namespace
}  // namespace refsdig

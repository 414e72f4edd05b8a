/*
 * Checks the acceptance rules of the table, node and entry headers, mostly with numbers just
 * inside and just outside a limit or chosen to overflow a sum. A last test puts seven fixed-size
 * parsers through their common base class and checks what they share: a short buffer is refused,
 * and a refusal cancels an earlier acceptance. The buffers often hold no more than the header, so
 * the lengths stated in it are judged as numbers and not against the bytes present.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "format/block_buffer.h"
#include "format/directory_header.h"
#include "format/entry_header.h"
#include "format/extent_record.h"
#include "format/file_record.h"
#include "format/name_info.h"
#include "format/node_header.h"
#include "format/table_header.h"
#include "tests/support/bytes.h"

namespace refsdig {
namespace {

using test::Bytes;

TEST(CMetadataTableHeader, AcceptsOnlyTheLongAndTheShortForm) {
  struct Case {
    const char* name;
    std::uint32_t length;
    std::uint16_t marker;
    bool accepted;
  };
  // Two pairs pass: marker 40 with a length above 40, and marker 0 with a length of exactly 8.
  // UINT32_MAX shows that the long form has no upper limit and that the comparison is unsigned.
  const Case kCases[] = {
      {"long header", 41, 40, true},
      {"longest header", UINT32_MAX, 40, true},
      {"short header", 8, 0, true},
      {"exactly 40", 40, 40, false},
      {"short length, long marker", 8, 40, false},
      {"long length, short marker", 41, 0, false},
      {"zero length", 0, 0, false},
      {"zero length, long marker", 0, 40, false},
      {"nine bytes", 9, 0, false},
      {"other marker", 64, 41, false},
  };
  for (const Case& c : kCases) {
    Bytes b(CMetadataTableHeader::kSize);
    b.Put<std::uint32_t>(0, c.length).Put<std::uint16_t>(4, c.marker);
    CMetadataTableHeader header;
    EXPECT_EQ(DecodeAt(ByteView(b.data(), b.size()), header, 0), c.accepted ? 1 : 0) << c.name;
    // IsValid has to repeat the verdict of the decode just made.
    EXPECT_EQ(header.IsValid(), c.accepted ? 1 : 0) << c.name;
  }
}

// Sets the two fields that decide acceptance; a test that needs the entry area or the key index
// adds them itself.
Bytes NodeHeader(std::uint32_t length, std::uint32_t kind) {
  Bytes b(CMTAEntry::kSize);
  b.Put<std::uint32_t>(0, length).Put<std::uint32_t>(12, kind);
  return b;
}

TEST(CMTAEntry, AcceptsTheFiveNodeKindsOfA32ByteHeader) {
  struct Case {
    std::uint32_t length;
    std::uint32_t kind;
    bool accepted;
  };
  // The refused kinds 0x100, 0x300 and 1 sit right beside accepted ones, so a range or mask test
  // in the parser would fail here. The lengths 31 and 33 show that 32 is matched exactly.
  const Case kCases[] = {
      {32, 0, true},      {32, 0x101, true},  {32, 0x200, true},  {32, 0x301, true},
      {32, 0x302, true},  {32, 0x100, false}, {32, 0x300, false}, {32, 1, false},
      {31, 0x301, false}, {33, 0x301, false}, {0, 0, false},
  };
  for (const Case& c : kCases) {
    const Bytes b = NodeHeader(c.length, c.kind);
    CMTAEntry node;
    EXPECT_EQ(node.Parse(ByteView(b.data(), b.size())), c.accepted ? 1 : 0)
        << "length " << c.length << " kind 0x" << std::hex << c.kind;
  }
}

TEST(CMTAEntry, EntryAreaEndDoesNotWrap) {
  Bytes b = NodeHeader(32, 0x301);
  // In 32 bits this sum would wrap to 0xFFFFFFFE and place the end of the area before its start.
  // The expected value is computed with 2ull to stay in 64 bits.
  b.Put<std::uint32_t>(4, UINT32_MAX).Put<std::uint32_t>(8, UINT32_MAX);
  // Start 0x28 and end 0x30 are 8 bytes apart with a count of 3, so the end must come from its own
  // field and not from start and count.
  b.Put<std::uint32_t>(16, 0x28).Put<std::uint32_t>(20, 3).Put<std::uint32_t>(24, 0x30);
  CMTAEntry node;
  ASSERT_EQ(node.Parse(ByteView(b.data(), b.size())), 1);
  EXPECT_EQ(node.EntryAreaEnd(), 2ull * UINT32_MAX);
  EXPECT_EQ(node.KeyIndexStart(), 0x28u);
  EXPECT_EQ(node.KeyIndexCount(), 3u);
  EXPECT_EQ(node.KeyIndexEnd(), 0x30u);
}

TEST(CMTVEntryAdapter, KeepsKeyAndValueInsideTheEntry) {
  struct Case {
    const char* name;
    std::uint32_t entryLength;
    std::uint16_t keyOffset, keyLength, valueOffset;
    std::uint32_t valueLength;
    bool accepted;
  };
  // The value must end within the entry: 32 + 100 = 132 fits 132 but not 131. The key must end by
  // the value's start: 16 + 17 = 33 is past 32. Two cases catch narrow sums: 32 + 0xFFFFFFF0 wraps
  // to 16 in 32 bits, and 0xFFFF + 0xFFFF wraps to 0xFFFE in 16 bits, and both would then seem to
  // fit.
  const Case kCases[] = {
      {"value ends one byte late", 131, 16, 16, 32, 100, false},
      {"value ends at the entry's end", 132, 16, 16, 32, 100, true},
      {"key runs into the value", 132, 16, 17, 32, 100, false},
      {"empty value at the end", 32, 16, 16, 32, 0, true},
      {"value length wraps the sum", 132, 16, 16, 32, 0xFFFFFFF0u, false},
      {"value longer than the entry", 100, 0, 0, 0, 101, false},
      {"largest key offsets", 0x20000, 0xFFFF, 0, 0xFFFF, 0, true},
      {"key of 64 KiB past the value", 0x30000, 0xFFFF, 0xFFFF, 0xFFFF, 0, false},
  };
  for (const Case& c : kCases) {
    // Just the header is supplied, even where the entry claims 0x30000 bytes. Whoever uses the
    // offsets must still compare the entry length with the bytes at hand.
    Bytes b(CMTVEntryAdapter::kSize);
    b.Put<std::uint32_t>(0, c.entryLength)
        .Put<std::uint16_t>(4, c.keyOffset)
        .Put<std::uint16_t>(6, c.keyLength)
        .Put<std::uint16_t>(8, 0xFFFF)  // flags are not examined
        .Put<std::uint16_t>(10, c.valueOffset)
        .Put<std::uint32_t>(12, c.valueLength);
    CMTVEntryAdapter entry;
    EXPECT_EQ(entry.Parse(ByteView(b.data(), b.size())), c.accepted ? 1 : 0) << c.name;
  }
}

// Every fixed-size parser refuses a structure that is one byte short, and a
// refusal after an acceptance leaves the parser invalid.
TEST(FixedSizeParsers, RefuseShortBytesAndForgetEarlierAcceptance) {
  struct Case {
    const char* name;
    // Held by the base class so that one loop can drive parsers of different types.
    std::unique_ptr<IReFSStructBase> parser;
    Bytes good;
  };
  std::vector<Case> cases;
  {
    Bytes b(40);
    b.Put<std::uint32_t>(0, 8);
    cases.push_back({"table header", std::make_unique<CMetadataTableHeader>(), b});
  }
  cases.push_back({"node header", std::make_unique<CMTAEntry>(), NodeHeader(32, 0x200)});
  cases.push_back({"entry header", std::make_unique<CMTVEntryAdapter>(), Bytes(16)});
  {
    Bytes b(128);
    b.Put<std::uint64_t>(40, 0x701);
    cases.push_back({"directory header", std::make_unique<CDirMTHeaderData>(), b});
  }
  {
    Bytes b(32);
    b.Put<std::uint16_t>(4, 16).Put<std::uint16_t>(6, 14).Put<std::uint16_t>(10, 32);
    cases.push_back({"name-info header", std::make_unique<CReFSDirNameInfoHeader>(), b});
  }
  {
    // Neither the expected directory nor the field at 80 is set, and the record is accepted with
    // both at their defaults.
    Bytes b(112);
    b.Put<std::uint32_t>(0, 8);
    cases.push_back({"file record", std::make_unique<CFileEntryHeaderData>(), b});
  }
  {
    Bytes b(48);
    b.Put<std::uint32_t>(0, 48).Put<std::uint16_t>(4, 16).Put<std::uint16_t>(6, 16);
    cases.push_back({"extent record", std::make_unique<CFileDataRunRaw>(), b});
  }
  for (Case& c : cases) {
    // Comes first because the test below takes one byte off: with a buffer of another size that
    // would not be the length just short of the limit.
    ASSERT_EQ(c.good.size(), c.parser->GetSize()) << c.name;
    // The acceptance has to come before the short buffer, or IsValid would be 0 simply because
    // nothing had been accepted yet.
    ASSERT_EQ(c.parser->Parse(ByteView(c.good.data(), c.good.size())), 1) << c.name;
    EXPECT_EQ(c.parser->Parse(ByteView(c.good.data(), c.good.size() - 1)), 0) << c.name;
    EXPECT_EQ(c.parser->IsValid(), 0) << c.name;
    // An empty view has no first byte, so the size must be checked before anything is read.
    EXPECT_EQ(c.parser->Parse(ByteView()), 0) << c.name;
  }
}

}  // namespace
}  // namespace refsdig

// Each parser says why it refused: the field whose rule broke, the value it
// held, and where it lies in the bytes decoded, the offset it was decoded at
// included. Every structure is built as written, then one field is broken.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "format/block_buffer.h"
#include "format/block_header.h"
#include "format/block_reference.h"
#include "format/checkpoint.h"
#include "format/directory_header.h"
#include "format/entry_header.h"
#include "format/extent_record.h"
#include "format/file_record.h"
#include "format/name_info.h"
#include "format/name_key.h"
#include "format/node_header.h"
#include "format/superblock.h"
#include "format/table_header.h"
#include "tests/support/bytes.h"

namespace refsdig {
namespace {

using test::Bytes;

// Where each structure is decoded, inside a block of its own.
constexpr std::uint64_t kDecodedAt = 200;

// A parser paired with bytes it accepts. Each call of make builds a new parser with its bound,
// length or expected value already set, because some rules compare the bytes with what the caller
// knows and not with each other. The bytes can be broken without touching another case.
struct Structure {
  std::function<std::unique_ptr<IReFSStructBase>()> make;
  Bytes written;
};

// The block number at 0 is held against the bound of 10: the 5 written here passes, the 11 of the
// broken case does not.
Structure BlockHeader() {
  Bytes b(48);
  b.Put<std::uint64_t>(0, 5).Put<std::uint64_t>(8, 7).Put<std::uint64_t>(24, 0x600);
  return {[] {
            auto p = std::make_unique<CReFSBlockHeader>();
            p->SetBound(10);
            return p;
          },
          b};
}
// The marker at 4 goes with the length at 0. A length of 40 is refused while the marker is 40, and
// the case for the short form has to clear the marker to 0 as well before its length of 9 is the
// field at fault.
Structure TableHeader() {
  Bytes b(40);
  b.Put<std::uint32_t>(0, 0xE8).Put<std::uint16_t>(4, 40);
  return {[] { return std::make_unique<CMetadataTableHeader>(); }, b};
}
Structure NodeHeader() {
  Bytes b(32);
  b.Put<std::uint32_t>(0, 32).Put<std::uint32_t>(12, 0x200);
  return {[] { return std::make_unique<CMTAEntry>(); }, b};
}
// The parts must fit together. The key runs from 16 for 8 bytes and ends at 24, where the value
// starts; the value's 32 bytes end at 56, inside the entry's 96. The broken cases upset one sum
// each: a value of 97 bytes exceeds the entry, a value at 80 would end at 112, and a key of 9
// bytes would end at 25, over the value.
Structure EntryHeader() {
  Bytes b(16);
  b.Put<std::uint32_t>(0, 0x60).Put<std::uint16_t>(4, 16).Put<std::uint16_t>(6, 8);
  b.Put<std::uint16_t>(10, 24).Put<std::uint32_t>(12, 0x20);
  return {[] { return std::make_unique<CMTVEntryAdapter>(); }, b};
}
Structure SuperblockBody() {
  Bytes b(112);
  b.Put<std::uint32_t>(32, 0xA0).Put<std::uint32_t>(44, 24);
  return {[] { return std::make_unique<CL0MDBlockHeader>(); }, b};
}
// The sequence at 16 must equal the value given to SetExpectedValue, here 10. A checkpoint holding
// 11 is refused as torn even though its other fields are sound.
Structure CheckpointBody() {
  Bytes b(48);
  b.Put<std::uint32_t>(12, 24).Put<std::uint64_t>(16, 10).Put<std::uint32_t>(40, 6);
  return {[] {
            auto p = std::make_unique<CL1MDBlock>();
            p->SetExpectedValue(10);
            return p;
          },
          b};
}
// The checksum info is one 64-bit little-endian field at 8. The broken case changes only byte 10,
// which is bits 16 to 23 of that field, so the refusal reports offset 8 and the whole value,
// 0x0000000808010000, and not the single byte.
Structure BlockReference() {
  Bytes b(24);
  b.Put<std::uint64_t>(0, 0x286).Put<std::uint64_t>(8, CReFSBlockNumber::kChecksumInfoV1);
  return {[] {
            auto p = std::make_unique<CReFSBlockNumber>();
            p->SetBound(0x300);
            return p;
          },
          b};
}
Structure DirectoryHeader() {
  Bytes b(128);
  b.Put<std::uint64_t>(40, 0x701);
  return {[] { return std::make_unique<CDirMTHeaderData>(); }, b};
}
// The key ends at 16 + 14 = 30, but the value must start at 32: an offset of 30, directly after
// the key, is refused.
Structure NameInfoHeader() {
  Bytes b(32);
  b.Put<std::uint16_t>(4, 16).Put<std::uint16_t>(6, 14).Put<std::uint16_t>(10, 32);
  return {[] { return std::make_unique<CReFSDirNameInfoHeader>(); }, b};
}
// The length is not in these bytes; the caller passes it through SetLength. That is why the case
// of 50 breaks no byte and reports offset 0. All 100 bytes are present in both cases, so the
// refusal is for the length and not for running past the end.
Structure NameInfo(std::uint32_t length) {
  Bytes b(100);
  b.Put<std::uint64_t>(12, 0x600).PutText(94, "a");
  return {[length] {
            auto p = std::make_unique<CReFSDirNameInfoValue>();
            p->SetLength(length);
            return p;
          },
          b};
}
// Here too the length comes from the caller. A length of 3 cannot even cover the key type at 0 and
// the entry kind at 2, which take 4 bytes before the name starts.
Structure NameKey(std::uint32_t length) {
  Bytes b(20);
  b.Put<std::uint16_t>(0, 0x30).Put<std::uint16_t>(2, 1).Put<char16_t>(4, u'n');
  return {[length] {
            auto p = std::make_unique<CSubEntryIdentifier>();
            p->SetLength(length);
            return p;
          },
          b};
}
// The directory id at 80 must match the one the caller is listing, so a record holding 0x702 is
// refused where 0x701 is expected, though it is otherwise well formed.
Structure FileRecord() {
  Bytes b(112);
  b.Put<std::uint32_t>(0, 0xA8).Put<std::uint16_t>(4, 40).Put<std::uint64_t>(80, 0x701);
  return {[] {
            auto p = std::make_unique<CFileEntryHeaderData>();
            p->SetExpectedDirectory(0x701);
            return p;
          },
          b};
}
// The extent covers 2 blocks from block 100. With a bound of 1000, a first block of 1001 is
// refused at once, while a count of 901 is refused because 100 + 901 = 1001. The cases passing a
// bound of 0 still expect refusals: a first block of 2^63, and a count of 2^64 - 1, whose sum with
// 100 wraps to 99 and would look small.
Structure ExtentRecord(std::uint64_t bound) {
  Bytes b(48);
  b.Put<std::uint32_t>(0, 48).Put<std::uint16_t>(4, 16).Put<std::uint16_t>(6, 16);
  b.Put<std::uint64_t>(24, 2).Put<std::uint64_t>(32, 100);
  return {[bound] {
            auto p = std::make_unique<CFileDataRunRaw>();
            p->SetBound(bound);
            return p;
          },
          b};
}

TEST(FieldRefusal, EachParserNamesTheFieldItRefusedAndWhatItHeld) {
  // structure is a plain function pointer, so builders that need an argument are wrapped in
  // lambdas without captures. at counts from the start of the structure, not of the block.
  struct Case {
    const char* name;
    Structure (*structure)();
    void (*breakIt)(Bytes&);
    const char* field;  // none: accepted as written
    std::uint64_t at;   // in the structure
    std::uint64_t found;
  };
  // Each structure first appears as written and must be accepted, so a refusal in the rows after
  // it can be put down to what that row changes. A new rule in a parser needs its row here, with
  // the offset and value of the field it blames.
  const Case kCases[] = {
      {"block header", BlockHeader, [](Bytes&) {}, nullptr, 0, 0},
      {"block number past the bound", BlockHeader, [](Bytes& b) { b.Put<std::uint64_t>(0, 11); },
       "block number", 0, 11},
      {"unknown object", BlockHeader, [](Bytes& b) { b.Put<std::uint64_t>(24, 4); }, "object id",
       24, 4},
      {"table header", TableHeader, [](Bytes&) {}, nullptr, 0, 0},
      {"long table header of 40", TableHeader, [](Bytes& b) { b.Put<std::uint32_t>(0, 40); },
       "length", 0, 40},
      {"short table header of 9", TableHeader,
       [](Bytes& b) { b.Put<std::uint32_t>(0, 9).Put<std::uint16_t>(4, 0); }, "length", 0, 9},
      {"table header marker 7", TableHeader, [](Bytes& b) { b.Put<std::uint16_t>(4, 7); }, "marker",
       4, 7},
      {"node header", NodeHeader, [](Bytes&) {}, nullptr, 0, 0},
      {"node header of 24", NodeHeader, [](Bytes& b) { b.Put<std::uint32_t>(0, 24); }, "length", 0,
       24},
      {"node kind 7", NodeHeader, [](Bytes& b) { b.Put<std::uint32_t>(12, 7); }, "node kind", 12,
       7},
      {"entry header", EntryHeader, [](Bytes&) {}, nullptr, 0, 0},
      {"value longer than the entry", EntryHeader, [](Bytes& b) { b.Put<std::uint32_t>(12, 0x61); },
       "value length", 12, 0x61},
      {"value past the entry end", EntryHeader, [](Bytes& b) { b.Put<std::uint16_t>(10, 0x50); },
       "value offset", 10, 0x50},
      {"key over the value", EntryHeader, [](Bytes& b) { b.Put<std::uint16_t>(6, 9); },
       "key length", 6, 9},
      {"superblock", SuperblockBody, [](Bytes&) {}, nullptr, 0, 0},
      {"superblock references of 16", SuperblockBody,
       [](Bytes& b) { b.Put<std::uint32_t>(44, 16); }, "reference length", 44, 16},
      {"checkpoint", CheckpointBody, [](Bytes&) {}, nullptr, 0, 0},
      {"checkpoint references of 16", CheckpointBody,
       [](Bytes& b) { b.Put<std::uint32_t>(12, 16); }, "reference size", 12, 16},
      {"five table references", CheckpointBody, [](Bytes& b) { b.Put<std::uint32_t>(40, 5); },
       "reference count", 40, 5},
      {"torn checkpoint", CheckpointBody, [](Bytes& b) { b.Put<std::uint64_t>(16, 11); },
       "sequence", 16, 11},
      {"block reference", BlockReference, [](Bytes&) {}, nullptr, 0, 0},
      {"checksum type 1", BlockReference, [](Bytes& b) { b.Put<std::uint8_t>(10, 1); },
       "checksum info", 8, 0x0000000808010000},
      {"reference past the bound", BlockReference, [](Bytes& b) { b.Put<std::uint64_t>(0, 0x301); },
       "block", 0, 0x301},
      {"directory header", DirectoryHeader, [](Bytes&) {}, nullptr, 0, 0},
      {"the root's own metadata", DirectoryHeader,
       [](Bytes& b) { b.Put<std::uint64_t>(40, 0x600); }, "object id", 40, 0x600},
      {"name info header", NameInfoHeader, [](Bytes&) {}, nullptr, 0, 0},
      {"name key at 17", NameInfoHeader, [](Bytes& b) { b.Put<std::uint16_t>(4, 17); },
       "key offset", 4, 17},
      {"name key of 13", NameInfoHeader, [](Bytes& b) { b.Put<std::uint16_t>(6, 13); },
       "key length", 6, 13},
      {"name info flags", NameInfoHeader, [](Bytes& b) { b.Put<std::uint16_t>(8, 1); }, "flags", 8,
       1},
      {"name value at 30", NameInfoHeader, [](Bytes& b) { b.Put<std::uint16_t>(10, 30); },
       "value offset", 10, 30},
      {"name info", [] { return NameInfo(96); }, [](Bytes&) {}, nullptr, 0, 0},
      {"name info of 50", [] { return NameInfo(50); }, [](Bytes&) {}, "length", 0, 50},
      {"name key", [] { return NameKey(12); }, [](Bytes&) {}, nullptr, 0, 0},
      {"name key of 3", [] { return NameKey(3); }, [](Bytes&) {}, "length", 0, 3},
      {"key type 0x31", [] { return NameKey(12); }, [](Bytes& b) { b.Put<std::uint16_t>(0, 0x31); },
       "key type", 0, 0x31},
      {"entry kind 3", [] { return NameKey(12); }, [](Bytes& b) { b.Put<std::uint16_t>(2, 3); },
       "entry kind", 2, 3},
      {"file record", FileRecord, [](Bytes&) {}, nullptr, 0, 0},
      {"record of another directory", FileRecord, [](Bytes& b) { b.Put<std::uint64_t>(80, 0x702); },
       "directory object id", 80, 0x702},
      {"record marker 3", FileRecord, [](Bytes& b) { b.Put<std::uint16_t>(4, 3); }, "marker", 4, 3},
      {"extent record", [] { return ExtentRecord(1000); }, [](Bytes&) {}, nullptr, 0, 0},
      {"extent record of 40", [] { return ExtentRecord(1000); },
       [](Bytes& b) { b.Put<std::uint32_t>(0, 40); }, "length", 0, 40},
      {"extent fixed field 15", [] { return ExtentRecord(1000); },
       [](Bytes& b) { b.Put<std::uint16_t>(6, 15); }, "fixed field at 6", 6, 15},
      {"extent past 2^63", [] { return ExtentRecord(0); },
       [](Bytes& b) { b.Put<std::uint64_t>(32, 1ull << 63); }, "first block", 32, 1ull << 63},
      {"extent that wraps", [] { return ExtentRecord(0); },
       [](Bytes& b) { b.Put<std::uint64_t>(24, ~0ull); }, "block count", 24, ~0ull},
      {"extent beyond the volume", [] { return ExtentRecord(1000); },
       [](Bytes& b) { b.Put<std::uint64_t>(32, 1001); }, "first block", 32, 1001},
      {"extent ending past the volume", [] { return ExtentRecord(1000); },
       [](Bytes& b) { b.Put<std::uint64_t>(24, 901); }, "block count", 24, 901},
  };
  for (const Case& c : kCases) {
    Structure structure = c.structure();
    c.breakIt(structure.written);
    // The structure is placed after 200 bytes of filler and ends with the block, so it just fits
    // and the parser's own rules decide the outcome.
    Bytes block(kDecodedAt);
    block.b.insert(block.b.end(), structure.written.b.begin(), structure.written.b.end());
    const std::unique_ptr<IReFSStructBase> parser = structure.make();
    const bool accepted = c.field == nullptr;
    EXPECT_EQ(DecodeAt(ByteView(block.data(), block.size()), *parser, kDecodedAt), accepted ? 1 : 0)
        << c.name;
    const FieldRefusal why = parser->Why();
    EXPECT_EQ(why.IsRefusal(), !accepted) << c.name;
    if (accepted) continue;
    EXPECT_STREQ(why.structure, parser->StructureName()) << c.name;
    EXPECT_STREQ(why.field, c.field) << c.name;
    // Only the presence of the expected text is checked, so its wording can change freely.
    EXPECT_NE(why.expected, nullptr) << c.name;
    EXPECT_EQ(why.found, c.found) << c.name;
    // A parser sees only its own bytes, so the offset it was decoded at has to be added to the
    // field's: a bad node kind at 12 is reported at 212.
    EXPECT_EQ(why.at, kDecodedAt + c.at) << c.name;
  }
}

// A structure that runs past the bytes is refused for that, whatever its
// fields, and says how many of its bytes there were.
TEST(FieldRefusal, AStructureCutShortSaysHowMuchOfItWasThere) {
  Structure node = NodeHeader();
  node.written.Put<std::uint32_t>(12, 7);  // a broken field that is never looked at
  Bytes block(kDecodedAt);
  // Only 20 of the 32 bytes are there. The broken kind at 12 is among them, so the refusal naming
  // the extent shows that the fit is tested before any field.
  block.b.insert(block.b.end(), node.written.b.begin(), node.written.b.begin() + 20);
  CMTAEntry parser;
  ASSERT_EQ(DecodeAt(ByteView(block.data(), block.size()), parser, kDecodedAt), 0);
  const FieldRefusal why = parser.Why();
  EXPECT_STREQ(why.field, "extent");
  EXPECT_EQ(why.found, 20u);
  EXPECT_EQ(why.at, kDecodedAt);
  // Accepted again, it has nothing to say.
  ASSERT_EQ(DecodeAt(ByteView(NodeHeader().written.data(), 32), parser, 0), 1);
  EXPECT_FALSE(parser.Why().IsRefusal());
}

}  // namespace
}  // namespace refsdig

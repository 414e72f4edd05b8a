/*
 * Feeds small hand-built byte arrays to the parsers for block headers, block references,
 * superblock and checkpoint bodies and extent table headers. The tests mostly start from bytes
 * that are accepted and change one field at a time, so that a refusal points to that field. Limits
 * and expected values are not in the bytes: they have to be set on the parser before Parse is
 * called.
 */
#include <gtest/gtest.h>

#include "format/block_header.h"
#include "format/block_reference.h"
#include "format/checkpoint.h"
#include "format/extent_table_header.h"
#include "format/superblock.h"
#include "tests/support/bytes.h"

namespace refsdig {
namespace {

using test::Bytes;

// The view borrows the bytes. A temporary such as View(Header(...)) lasts to the end of the full
// expression, which is long enough for a Parse call.
ByteView View(const Bytes& b) { return ByteView(b.data(), b.size()); }

// Block number at offset 0 and object identifier at 24 are the two fields the tests vary; the
// value 7 at offset 8 stays fixed.
Bytes Header(std::uint64_t block, std::uint64_t objectId) {
  Bytes b(48);
  b.Put<std::uint64_t>(0, block).Put<std::uint64_t>(8, 7).Put<std::uint64_t>(24, objectId);
  return b;
}

TEST(BlockHeader, ClassifiesObjectIdentifiers) {
  struct Case {
    std::uint64_t objectId;
    BlockClass expected;
  };
  // The identifiers sit on both sides of the borders between classes. A refused value often lies
  // right beside an accepted one, as with 0x500 and 0x501, and 0x700 differs in class from 0x701
  // and above.
  const Case kCases[] = {
      {0, BlockClass::SuperblockOrCheckpoint},
      {1, BlockClass::SystemTable},
      {2, BlockClass::ObjectTable},
      {3, BlockClass::SystemTable},
      {4, BlockClass::Refused},
      {11, BlockClass::Refused},
      {12, BlockClass::SystemTable},
      {14, BlockClass::SystemTable},
      {15, BlockClass::Refused},
      {0x4FF, BlockClass::Refused},
      {0x500, BlockClass::VolumeTable},
      {0x501, BlockClass::Refused},
      {0x520, BlockClass::DirectoryTable},
      {0x521, BlockClass::Refused},
      {0x530, BlockClass::DirectoryLike},
      {0x5FF, BlockClass::Refused},
      {0x600, BlockClass::RootDirectory},
      {0x6FF, BlockClass::Refused},
      {0x700, BlockClass::DirectoryLike},
      {0x701, BlockClass::DirectoryTable},
      {0x800, BlockClass::DirectoryTable},
      {~0ull, BlockClass::DirectoryTable},
  };
  for (const Case& c : kCases) {
    CReFSBlockHeader header;
    // No bound is set, and block 5 is far below the default limit, so the object identifier alone
    // decides.
    const std::int32_t accepted = header.Parse(View(Header(5, c.objectId)));
    EXPECT_EQ(accepted, c.expected == BlockClass::Refused ? 0 : 1) << std::hex << c.objectId;
    EXPECT_EQ(header.Class(), c.expected) << std::hex << c.objectId;
  }
}

TEST(BlockHeader, BoundsTheBlockNumber) {
  struct Case {
    const char* name;
    std::uint64_t bound, block;
    bool accepted;
  };
  // A bound is inclusive, and zero means that none was given, which brings in the default limit of
  // 0x28000000. A bound that is set replaces this limit even when larger: 0x29000000 passes under
  // 0x30000000.
  const Case kCases[] = {
      {"no bound, at the default limit", 0, 0x28000000, true},
      {"no bound, past the default limit", 0, 0x28000001, false},
      {"at the bound", 1000, 1000, true},
      {"past the bound", 1000, 1001, false},
      {"a bound above the default limit is used as is", 0x30000000, 0x29000000, true},
  };
  for (const Case& c : kCases) {
    CReFSBlockHeader header;
    header.SetBound(c.bound);
    EXPECT_EQ(header.Parse(View(Header(c.block, 0x600))), c.accepted ? 1 : 0) << c.name;
  }
  // A refused bound leaves the class of the previous block alone.
  CReFSBlockHeader header;
  header.SetBound(10);
  ASSERT_EQ(header.Parse(View(Header(1, 0x500))), 1);
  EXPECT_EQ(header.Parse(View(Header(11, 0x600))), 0);
  // Class still describes block 1 although block 11 was refused, so a caller has to look at the
  // result or IsValid before using it.
  EXPECT_EQ(header.Class(), BlockClass::VolumeTable);
  EXPECT_EQ(header.IsValid(), 0);
}

TEST(BlockReference, AcceptsOnlyTheVersionOneChecksumLayout) {
  struct Case {
    const char* name;
    // The lambdas capture nothing and so convert to plain function pointers, which keeps the table
    // a simple array.
    void (*breakIt)(Bytes&);
    std::uint64_t bound;
    bool accepted;
  };
  const Case kCases[] = {
      {"as written", [](Bytes&) {}, 0, true},
      {"checksum type 1", [](Bytes& b) { b.Put<std::uint8_t>(10, 1); }, 0, false},
      {"flags set", [](Bytes& b) { b.Put<std::uint16_t>(8, 1); }, 0, false},
      {"checksum length 4", [](Bytes& b) { b.Put<std::uint16_t>(12, 4); }, 0, false},
      {"reserved set", [](Bytes& b) { b.Put<std::uint16_t>(14, 1); }, 0, false},
      {"checksum itself ignored", [](Bytes& b) { b.Put<std::uint64_t>(16, ~0ull); }, 0, true},
      {"block at the bound", [](Bytes&) {}, 0x286, true},
      {"block beyond the bound", [](Bytes&) {}, 0x285, false},
  };
  for (const Case& c : kCases) {
    Bytes b(24);
    b.Put<std::uint64_t>(0, 0x286);
    // Covers offsets 8 to 15: flags of 0 in two bytes, checksum type 2 at offset 10, then the
    // checksum length 8 at offset 12 and a reserved zero at 14, both 16-bit little-endian.
    const std::uint8_t layout[8] = {0x00, 0x00, 0x02, 0x08, 0x08, 0x00, 0x00, 0x00};
    for (int i = 0; i < 8; ++i) b.Put<std::uint8_t>(8 + i, layout[i]);
    b.Put<std::uint64_t>(16, 0x1234);
    c.breakIt(b);
    CReFSBlockNumber reference;
    reference.SetBound(c.bound);
    EXPECT_EQ(reference.Parse(View(b)), c.accepted ? 1 : 0) << c.name;
    // The block number can be read even after a refusal, so having one does not mean the reference
    // was accepted.
    EXPECT_EQ(reference.Block(), 0x286u) << c.name;
  }
}

TEST(SuperblockBody, NeedsTwentyFourByteReferences) {
  Bytes b(112);
  // The list's offset is at 32 and the size of one reference at 44. The offset 0xA0 is 160, past
  // the end of this 112-byte body, and is still accepted, because it counts from the start of the
  // block and not of the body.
  b.Put<std::uint32_t>(32, 0xA0).Put<std::uint32_t>(44, 24);
  CL0MDBlockHeader body;
  EXPECT_EQ(body.Parse(View(b)), 1);
  EXPECT_EQ(body.CheckpointsOffset(), 0xA0u);
  b.Put<std::uint32_t>(44, 16);
  EXPECT_EQ(body.Parse(View(b)), 0);
}

TEST(CheckpointBody, MustRepeatItsHeaderAndListSixTables) {
  struct Case {
    const char* name;
    void (*breakIt)(Bytes&);
    bool accepted;
  };
  const Case kCases[] = {
      {"as written", [](Bytes&) {}, true},
      {"five table references", [](Bytes& b) { b.Put<std::uint32_t>(40, 5); }, false},
      {"repeat differs from the header", [](Bytes& b) { b.Put<std::uint64_t>(16, 11); }, false},
      {"reference size 16", [](Bytes& b) { b.Put<std::uint32_t>(12, 16); }, false},
  };
  for (const Case& c : kCases) {
    Bytes b(48);
    // An acceptable body: references of 24 bytes, a repeated header value of 10, six tables, and
    // the references' offset in the last four bytes.
    b.Put<std::uint32_t>(12, 24).Put<std::uint64_t>(16, 10).Put<std::uint32_t>(40, 6);
    b.Put<std::uint32_t>(44, 0x98);
    c.breakIt(b);
    CL1MDBlock body;
    // Stands in for the value of the block header, which this parser never sees. The case that
    // writes 11 fails against it.
    body.SetExpectedValue(10);
    EXPECT_EQ(body.Parse(View(b)), c.accepted ? 1 : 0) << c.name;
  }
}

TEST(ExtentTableHeader, AcceptsAnyFortyBytes) {
  Bytes b(40);
  b.Put<std::uint32_t>(0, 0x88);
  CDRMTHeader header;
  EXPECT_EQ(header.Parse(View(b)), 1);
  EXPECT_EQ(header.NodeDistance(), 0x88u);
  // One byte short of the 40 the structure needs. Here the length alone makes the difference, as
  // the contents are the same as before.
  EXPECT_EQ(header.Parse(ByteView(b.data(), 39)), 0);
}

}  // namespace
}  // namespace refsdig

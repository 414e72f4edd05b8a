/*
 * Decodes hand-made file records and extent records and checks which are accepted and what they
 * report. Both parsers take a piece of context before decoding: the file record the directory it
 * should belong to, the extent record the block number at which the volume ends. The context stays
 * outside the bytes, so the same bytes can pass under one setting and fail under another.
 */
#include <gtest/gtest.h>

#include "format/block_buffer.h"
#include "format/extent_record.h"
#include "format/file_record.h"
#include "tests/support/bytes.h"

namespace refsdig {
namespace {

using test::Bytes;

ByteView View(const Bytes& b) { return ByteView(b.data(), b.size()); }

TEST(CFileEntryHeaderData, NeedsTheTableLengthRuleAndTheExpectedDirectory) {
  struct Case {
    const char* name;
    std::uint32_t length;
    std::uint16_t marker;
    std::uint64_t directory;
    bool accepted;
  };
  constexpr std::uint64_t kTable = 0x705;
  // A length above 40 goes with marker 40, and length 8 with marker 0; exactly 40 fits neither
  // form. The last two cases have a good header but name a directory other than 0x705, so they
  // fail on the field at offset 80 alone.
  const Case kCases[] = {
      {"long header", 0x60, 40, kTable, true},
      {"short header", 8, 0, kTable, true},
      {"exactly 40", 40, 40, kTable, false},
      {"short length, long marker", 8, 40, kTable, false},
      {"another directory", 0x60, 40, 0x706, false},
      {"root directory", 0x60, 40, 0x600, false},
  };
  for (const Case& c : kCases) {
    Bytes b(CFileEntryHeaderData::kSize);
    b.Put<std::uint32_t>(0, c.length).Put<std::uint16_t>(4, c.marker);
    b.Put<std::uint64_t>(80, c.directory);
    CFileEntryHeaderData record;
    // Must be set before decoding, since acceptance depends on it.
    record.SetExpectedDirectory(kTable);
    EXPECT_EQ(DecodeAt(View(b), record, 0), c.accepted ? 1 : 0) << c.name;
  }
}

TEST(CFileEntryHeaderData, ReadsEachFieldFromItsOffset) {
  Bytes b(CFileEntryHeaderData::kSize);
  // 0x98 is 152 bytes, more than the buffer holds, and the record still passes: the stated length
  // is tested for its form, not against the bytes supplied.
  b.Put<std::uint32_t>(0, 0x98).Put<std::uint16_t>(4, 40);
  b.Put<std::uint64_t>(40, 0x1111).Put<std::uint64_t>(48, 0x2222).Put<std::uint64_t>(56, 0x3333);
  b.Put<std::uint64_t>(64, 0x4444).Put<std::uint8_t>(72, 0xA5).Put<std::uint64_t>(80, 0x701);
  b.Put<std::uint64_t>(88, 0xABCDEF).Put<std::uint64_t>(104, 123456789);
  CFileEntryHeaderData record;
  record.SetExpectedDirectory(0x701);
  ASSERT_EQ(DecodeAt(View(b), record, 0), 1);
  EXPECT_EQ(record.Length(), 0x98u);
  EXPECT_EQ(record.CreationTime(), 0x1111u);
  EXPECT_EQ(record.ModificationTime(), 0x2222u);
  EXPECT_EQ(record.ChangeTime(), 0x3333u);
  EXPECT_EQ(record.AccessTime(), 0x4444u);
  EXPECT_EQ(record.Attributes(), 0xA5);
  EXPECT_EQ(record.DirectoryObjectId(), 0x701u);
  EXPECT_EQ(record.RecordValue(), 0xABCDEFu);
  EXPECT_EQ(record.FileSize(), 123456789u);
}

// Takes the first block before the count, while the record stores them the other way round: count
// at 24, first block at 32.
Bytes ExtentRecord(std::uint64_t first, std::uint64_t count) {
  Bytes b(CFileDataRunRaw::kSize);
  b.Put<std::uint32_t>(0, 48).Put<std::uint16_t>(4, 16).Put<std::uint16_t>(6, 16);
  b.Put<std::uint64_t>(24, count).Put<std::uint64_t>(32, first);
  return b;
}

TEST(CFileDataRunRaw, KeepsTheExtentInsideTheBound) {
  constexpr std::uint64_t kSignedMax = INT64_MAX;
  struct Case {
    const char* name;
    std::uint64_t first, count, bound;
    bool accepted;
  };
  // A bound of 0 means no bound, and an extent may end exactly on a bound: 10 + 5 = 15. Adding 10
  // to UINT64_MAX wraps to 9, which would look well inside 15, and 10 + (UINT64_MAX - 9) wraps to
  // 0, so wrapping is refused even without a bound. One less ends at UINT64_MAX and passes. The
  // first block must also fit a signed 64-bit number, whatever the bound.
  const Case kCases[] = {
      {"ends at the bound", 10, 5, 15, true},
      {"ends one past the bound", 10, 5, 14, false},
      {"no bound", 10, 5, 0, true},
      {"starts at the bound, empty", 15, 0, 15, true},
      {"starts past the bound", 16, 0, 15, false},
      {"count wraps the end under the bound", 10, UINT64_MAX, 15, false},
      {"count wraps the end, no bound", 10, UINT64_MAX - 9, 0, false},
      {"ends at the last block number, no bound", 10, UINT64_MAX - 10, 0, true},
      {"largest signed first block", kSignedMax, 1, 0, true},
      {"first block past the signed range", kSignedMax + 1, 1, 0, false},
      {"first block past the signed range, huge bound", kSignedMax + 1, 1, UINT64_MAX, false},
  };
  for (const Case& c : kCases) {
    const Bytes b = ExtentRecord(c.first, c.count);
    CFileDataRunRaw record;
    record.SetBound(c.bound);
    ASSERT_EQ(DecodeAt(View(b), record, 0), c.accepted ? 1 : 0) << c.name;
    if (c.accepted) {
      EXPECT_EQ(record.FirstBlock(), c.first) << c.name;
      EXPECT_EQ(record.BlockCount(), c.count) << c.name;
    }
  }
}

TEST(CFileDataRunRaw, RefusesAnyOtherLayout) {
  struct Case {
    const char* name;
    std::size_t at;
    std::uint32_t value;
  };
  // The lengths 47 and 64 lie on both sides of 48, so the length is matched exactly and is not a
  // minimum. 15 and 17 do the same for the two values that must be 16.
  const Case kCases[] = {{"length 47", 0, 47},
                         {"length 64", 0, 64},
                         {"first fixed value 15", 4, 15},
                         {"second fixed value 17", 6, 17}};
  for (const Case& c : kCases) {
    Bytes b = ExtentRecord(1, 1);
    // The length is a 32-bit field; the two fixed values are 16 bits wide, and a wider write at 4
    // would spill into the one at 6.
    if (c.at == 0) {
      b.Put<std::uint32_t>(0, c.value);
    } else {
      b.Put<std::uint16_t>(c.at, static_cast<std::uint16_t>(c.value));
    }
    CFileDataRunRaw record;
    EXPECT_EQ(DecodeAt(View(b), record, 0), 0) << c.name;
  }
}

}  // namespace
}  // namespace refsdig

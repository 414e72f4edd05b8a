/*
 * Fills byte buffers by hand, decodes them with the directory header and the two name-info
 * parsers, and checks both the verdict and the fields read back. The two headers have a fixed size
 * and can be decoded at once. The name value has no size of its own, so SetLength must come before
 * the decode, and that length decides where the name ends. Refusals matter as much as acceptances
 * here: a parser that has refused must not show the name of an earlier success.
 */
#include <gtest/gtest.h>

#include <string>

#include "format/block_buffer.h"
#include "format/directory_header.h"
#include "format/name_info.h"
#include "tests/format/name_fixture.h"

namespace refsdig {
namespace {

using test::Bytes;

ByteView View(const Bytes& b) { return ByteView(b.data(), b.size()); }

TEST(CDirMTHeaderData, PassesOnlyDirectoriesMadeOnTheVolume) {
  struct Case {
    std::uint64_t objectId;
    bool accepted;
  };
  // 0x700 is refused and 0x701 accepted, which pins the limit between them. UINT64_MAX has to pass
  // as well: compared as a signed number it would be -1 and fall below the limit.
  const Case kCases[] = {{0x700, false}, {0x701, true},   {0x600, false},
                         {0, false},     {0x12345, true}, {UINT64_MAX, true}};
  for (const Case& c : kCases) {
    Bytes b(CDirMTHeaderData::kSize);
    b.Put<std::uint64_t>(40, c.objectId);
    CDirMTHeaderData header;
    EXPECT_EQ(DecodeAt(View(b), header, 0), c.accepted ? 1 : 0) << std::hex << c.objectId;
  }
}

TEST(CDirMTHeaderData, ReadsEachFieldFromItsOffset) {
  Bytes b(CDirMTHeaderData::kSize);
  // The values differ from one another, so a field read from a neighbour's offset shows up. The
  // identifier 0x777 lies above 0x700; a lower one would have the header refused before a field
  // could be compared.
  b.Put<std::uint64_t>(0, 0x1111).Put<std::uint64_t>(8, 0x2222).Put<std::uint64_t>(16, 0x3333);
  b.Put<std::uint64_t>(24, 0x4444).Put<std::uint8_t>(32, 0x5A).Put<std::uint64_t>(40, 0x777);
  CDirMTHeaderData header;
  ASSERT_EQ(DecodeAt(View(b), header, 0), 1);
  EXPECT_EQ(header.CreationTime(), 0x1111u);
  EXPECT_EQ(header.ModificationTime(), 0x2222u);
  EXPECT_EQ(header.ChangeTime(), 0x3333u);
  EXPECT_EQ(header.AccessTime(), 0x4444u);
  EXPECT_EQ(header.Attributes(), 0x5A);
  EXPECT_EQ(header.ObjectId(), 0x777u);
}

TEST(CReFSDirNameInfoHeader, AcceptsOnlyTheFixedLayout) {
  struct Case {
    const char* name;
    // Byte offset of the field to overwrite. Offset 0 is the 32-bit entry length, the others are
    // written as 16 bits.
    std::size_t at;
    std::uint16_t value;
    bool accepted;
  };
  const Case kCases[] = {
      {"as written", 0, 0, true},
      {"any entry length", 0, 0xFFFF, true},
      {"key offset 17", 4, 17, false},
      {"key length 16", 6, 16, false},
      {"flags 1", 8, 1, false},
      {"value offset 48", 10, 48, false},
      {"any value length", 12, 0xFFFF, true},
      {"any key bytes", 16, 0xFFFF, true},
  };
  for (const Case& c : kCases) {
    Bytes b(CReFSDirNameInfoHeader::kSize);
    // This base passes unchanged, and a case then alters one field, so a refusal can be put down
    // to that field. The 14-byte key at 16 ends at 30, before the value at 32.
    b.Put<std::uint16_t>(4, 16).Put<std::uint16_t>(6, 14).Put<std::uint16_t>(10, 32);
    b.Put<std::uint32_t>(12, 200);
    if (c.at == 0) {
      b.Put<std::uint32_t>(0, c.value);
    } else {
      b.Put<std::uint16_t>(c.at, c.value);
    }
    CReFSDirNameInfoHeader header;
    EXPECT_EQ(DecodeAt(View(b), header, 0), c.accepted ? 1 : 0) << c.name;
  }
}

// Builds a value of exactly `length` bytes, with the parent identifier at offset 12 and the name
// from kNameAt on.
Bytes NameInfoValue(std::uint32_t length, const std::u16string& name, std::uint64_t parent) {
  Bytes b(length);
  b.Put<std::uint64_t>(12, parent);
  test::PutUtf16(b, CReFSDirNameInfoValue::kNameAt, name);
  b.b.resize(length);  // a name longer than the value is cut where the value ends
  return b;
}

TEST(CReFSDirNameInfoValue, TakesTheNameUpToTheValueEnd) {
  struct Case {
    const char* name;
    std::uint32_t length;
    std::u16string written;
    bool accepted;
    std::string utf8;
  };
  // The name begins at byte 94: 100 bytes leave 6, or three code units, and 101 leave 7, still
  // three. With 95 not even one whole unit fits, and the value is refused. The strings holding
  // NULs are built with a count, because a plain literal would end at its first NUL.
  const Case kCases[] = {
      {"100 bytes hold three code units", 100, u"abcdef", true, "abc"},
      {"odd length drops the half unit", 101, u"abcdef", true, "abc"},
      {"96 bytes hold one", 96, u"xyz", true, "x"},
      {"95 bytes are refused", 95, u"xyz", false, ""},
      {"trailing NULs removed", 104, std::u16string(u"ab\0\0\0", 5), true, "ab"},
      {"inner NUL kept", 100, std::u16string(u"a\0b", 3), true, std::string("a\0b", 3)},
      {"name of NULs only", 98, std::u16string(2, u'\0'), true, ""},
      {"non-ASCII", 98, u"\u00E9\u65E5", true, "\xC3\xA9\xE6\x97\xA5"},
  };
  for (const Case& c : kCases) {
    const Bytes b = NameInfoValue(c.length, c.written, 0x1234);
    CReFSDirNameInfoValue value;
    value.SetLength(c.length);
    EXPECT_EQ(value.GetSize(), c.length) << c.name;
    ASSERT_EQ(DecodeAt(View(b), value, 0), c.accepted ? 1 : 0) << c.name;
    // Compared after a refusal too, where the name has to be empty.
    EXPECT_EQ(value.GetName(), c.utf8) << c.name;
    if (c.accepted) {
      EXPECT_EQ(value.ParentObjectId(), 0x1234u) << c.name;
    }
  }
}

TEST(CReFSDirNameInfoValue, KeepsNamesLongerThanSixteenBitLengths) {
  // 40000 two-byte characters: 80000 bytes of UTF-8, more than any 16-bit
  // length field could describe. Cutting is left to whoever stores it.
  const std::u16string name(40000, u'\u00E9');
  // 94 bytes before the name and 80000 of UTF-16 make 80094, so the value length itself needs more
  // than 16 bits.
  const std::uint32_t length = CReFSDirNameInfoValue::kNameAt + 2 * 40000;
  const Bytes b = NameInfoValue(length, name, 0x701);
  CReFSDirNameInfoValue value;
  value.SetLength(length);
  ASSERT_EQ(DecodeAt(View(b), value, 0), 1);
  EXPECT_EQ(value.GetName().size(), 80000u);
}

TEST(CReFSDirNameInfoValue, StaysInsideTheBytesAndForgetsTheLastName) {
  // The same object first takes "abc" successfully, so the empty name at the end proves that it
  // was cleared and not merely never set.
  const Bytes b = NameInfoValue(100, u"abc", 7);
  CReFSDirNameInfoValue value;
  value.SetLength(100);
  ASSERT_EQ(value.Parse(View(b)), 1);
  ASSERT_EQ(value.GetName(), "abc");

  // A length beyond the bytes handed over is refused, both by DecodeAt and
  // by Parse itself, and the refusal leaves no name behind.
  value.SetLength(101);
  EXPECT_EQ(DecodeAt(View(b), value, 0), 0);
  EXPECT_EQ(value.Parse(View(b)), 0);
  EXPECT_EQ(value.IsValid(), 0);
  EXPECT_EQ(value.GetName(), "");
}

}  // namespace
}  // namespace refsdig

/*
 * Checks how CSubEntryIdentifier reads a directory entry's key: a type, a kind and then a UTF-16
 * name without a terminator. The key's length comes from outside through SetLength and must be set
 * before parsing, since it alone says where the name ends. Refused keys must leave no name behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "format/block_buffer.h"
#include "format/name_key.h"
#include "tests/format/name_fixture.h"

namespace refsdig {
namespace {

using test::Bytes;

ByteView View(const Bytes& b) { return ByteView(b.data(), b.size()); }

// Type and kind take two bytes each, so the name starts at offset 4.
Bytes NameKey(std::uint16_t type, std::uint16_t kind, const std::u16string& name) {
  Bytes b(4);
  b.Put<std::uint16_t>(0, type).Put<std::uint16_t>(2, kind);
  return test::PutUtf16(b, 4, name);
}

TEST(CSubEntryIdentifier, AcceptsFilesAndSubDirectoryLinks) {
  struct Case {
    const char* name;
    std::uint16_t type, kind;
    std::u16string written;
    std::uint32_t length;  // the entry's key length
    bool accepted;
    std::string utf8;
  };
  // The length includes the four bytes of type and kind: "report.txt" needs 4 + 2 * 10 = 24. A
  // length of 7 leaves three name bytes, which is one whole unit, and 8 cuts "abcdef" down to
  // "ab".
  const Case kCases[] = {
      {"file", 0x30, 1, u"report.txt", 24, true, "report.txt"},
      {"sub-directory link", 0x30, 2, u"Docs", 12, true, "Docs"},
      {"entry kind 3", 0x30, 3, u"x", 6, false, ""},
      {"entry kind 0", 0x30, 0, u"x", 6, false, ""},
      {"other key type", 0x31, 1, u"x", 6, false, ""},
      {"key of type and kind only", 0x30, 1, u"", 4, true, ""},
      {"odd key length drops the half unit", 0x30, 1, u"ab", 7, true, "a"},
      {"key length shorter than the name", 0x30, 1, u"abcdef", 8, true, "ab"},
      {"non-ASCII", 0x30, 1, u"\u00E9t\u00E9", 10, true, "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : kCases) {
    const Bytes b = NameKey(c.type, c.kind, c.written);
    CSubEntryIdentifier key;
    key.SetLength(c.length);
    ASSERT_EQ(DecodeAt(View(b), key, 0), c.accepted ? 1 : 0) << c.name;
    // Checked for refused keys too, where the name has to be empty.
    EXPECT_EQ(key.GetName(), c.utf8) << c.name;
    if (c.accepted) {
      EXPECT_EQ(key.EntryKind(), c.kind) << c.name;
    }
  }
}

TEST(CSubEntryIdentifier, RefusesKeysShorterThanTypeAndKind) {
  // The bytes beyond the key would pass as a file entry; a short key must
  // not read them.
  const Bytes b = NameKey(0x30, 1, u"abc");
  // These lengths end before the kind is complete, so neither field can be relied on.
  for (std::uint32_t length : {0u, 1u, 2u, 3u}) {
    CSubEntryIdentifier key;
    key.SetLength(length);
    EXPECT_EQ(key.Parse(View(b)), 0) << length;
    EXPECT_EQ(key.IsValid(), 0) << length;
  }
}

TEST(CSubEntryIdentifier, StaysInsideTheBytesAndForgetsTheLastName) {
  const Bytes b = NameKey(0x30, 1, u"abc");
  CSubEntryIdentifier key;
  key.SetLength(10);
  ASSERT_EQ(key.Parse(View(b)), 1);
  ASSERT_EQ(key.GetName(), "abc");

  // The key has 4 + 2 * 3 = 10 bytes, so 11 asks for one too many. Parse is also called directly,
  // because it has to keep to the bytes without the check in DecodeAt.
  key.SetLength(11);
  EXPECT_EQ(DecodeAt(View(b), key, 0), 0);
  EXPECT_EQ(key.Parse(View(b)), 0);
  EXPECT_EQ(key.IsValid(), 0);
  EXPECT_EQ(key.GetName(), "");
}

}  // namespace
}  // namespace refsdig

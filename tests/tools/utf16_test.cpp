/*
 * Checks the UTF-8 to UTF-16 conversion on good and malformed input, the byte order of the stored
 * form, and the case-folding comparison.
 */
#include "tools/utf16.h"

#include <gtest/gtest.h>

namespace refsdig::mkimage {
namespace {

TEST(Utf16, ConvertsWellFormedText) {
  struct Case {
    const char* utf8;
    std::u16string units;
  };
  const Case cases[] = {
      {"abc", u"abc"},
      {"R\xC3\xA9sum\xC3\xA9", u"R\u00E9sum\u00E9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
      {"\xF0\x9F\x8E\xB5", std::u16string{char16_t(0xD83C), char16_t(0xDFB5)}},  // a surrogate pair
      {"\xF4\x8F\xBF\xBF",
       std::u16string{char16_t(0xDBFF), char16_t(0xDFFF)}},  // the last code point
  };
  for (const Case& c : cases) {
    // The result is tested before it is dereferenced, since refused text yields an empty one. For
    // the pair, U+1F3B5 less 0x10000 is 0xF3B5: its top bits give 0xD83C, its low ten 0xDFB5.
    const auto units = Utf8ToUtf16(c.utf8);
    ASSERT_TRUE(units) << c.utf8;
    EXPECT_EQ(*units, c.units) << c.utf8;
  }
}

TEST(Utf16, RefusesMalformedText) {
  for (const char* bad : {"\xC0\x80",          // overlong NUL
                          "\x80",              // lone continuation byte
                          "\xED\xA0\x80",      // an encoded surrogate
                          "\xE6\x97",          // cut short
                          "\xF4\x90\x80\x80",  // beyond U+10FFFF
                          "\xFF"})
    EXPECT_FALSE(Utf8ToUtf16(bad)) << static_cast<int>(static_cast<unsigned char>(bad[0]));
}

TEST(Utf16, BytesAreLittleEndian) {
  EXPECT_EQ(Utf16Bytes(u"A\u00E9"), (std::vector<std::uint8_t>{0x41, 0x00, 0xE9, 0x00}));
}

TEST(Utf16, FoldedOrderIgnoresAsciiCaseOnly) {
  EXPECT_EQ(CompareFolded(u"readme.TXT", u"README.txt"), 0);
  // Unfolded, 'a' (0x61) would sort after 'B' (0x42); folding both to one case puts it first.
  EXPECT_LT(CompareFolded(u"a", u"B"), 0);
  EXPECT_LT(CompareFolded(u"ab", u"abc"), 0);
  EXPECT_NE(CompareFolded(u"\u00E9", u"\u00C9"), 0);
}

}  // namespace
}  // namespace refsdig::mkimage

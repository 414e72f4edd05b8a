/*
 * Checks that ConvertNameToUtf8 turns UTF-16LE bytes into UTF-8, going by the length of the view
 * and not by a terminator.
 */
#include <gtest/gtest.h>

#include <string>

#include "format/utf16_name.h"
#include "tests/format/name_fixture.h"

namespace refsdig {
namespace {

TEST(ConvertNameToUtf8, ConvertsNamesAsTheyLieOnDisk) {
  struct Case {
    const char* name;
    std::u16string written;
    std::size_t bytes;  // how many of the written bytes the view holds
    std::string utf8;
  };
  // The byte count is separate from the text so that a view can end inside a character: "ab" takes
  // 4 bytes, and a view of 3 holds one whole unit and gives "a". The name with a NUL needs an
  // explicit length, or the string would end at it.
  const Case kCases[] = {
      {"ascii", u"a.txt", 10, "a.txt"},
      {"two- and three-byte characters", u"\u00E9\u65E5", 4, "\xC3\xA9\xE6\x97\xA5"},
      {"surrogate pair", u"\U0001F600", 4, "\xF0\x9F\x98\x80"},
      {"odd last byte ignored", u"ab", 3, "a"},
      {"embedded NUL kept", std::u16string(u"a\0b", 3), 6, std::string("a\0b", 3)},
      {"nothing", u"", 0, ""},
      {"one byte only", u"a", 1, ""},
      {"longer than a directory name holds", std::u16string(600, u'n') + u"\u00E9", 1202,
       std::string(600, 'n') + "\xC3\xA9"},
  };
  for (const Case& c : kCases) {
    test::Bytes b;
    test::PutUtf16(b, 0, c.written);
    const auto utf8 = ConvertNameToUtf8(ByteView(b.data(), c.bytes));
    // Has to be fatal, as the next line dereferences the optional.
    ASSERT_TRUE(utf8.has_value()) << c.name;
    EXPECT_EQ(*utf8, c.utf8) << c.name;
  }
}

}  // namespace
}  // namespace refsdig

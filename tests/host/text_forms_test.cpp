// Names and times as the listing formats write them.
#include <gtest/gtest.h>

#include "host/filetime.h"
#include "host/text_escape.h"

namespace refsdig::host {
namespace {

TEST(TextEscape, ControlBytesAndInvalidUtf8NeverReachTheOutput) {
  struct Case { std::string in; std::string text; std::string xml; };
  const Case cases[] = {
      {"plain é", "plain é", "plain é"},
      {"a\x1b[2Jb", "a\\x1b[2Jb", "a\xEF\xBF\xBD[2Jb"},
      {"back\\slash", "back\\\\slash", "back\\slash"},
      {"<&'\">", "<&'\">", "&lt;&amp;&apos;&quot;&gt;"},
      {"bad\xc3", "bad\\xc3", "bad\xEF\xBF\xBD"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBE", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeForText(c.in), c.text) << c.text;
    EXPECT_EQ(EscapeForXml(c.in), c.xml) << c.text;
  }
  EXPECT_EQ(EscapeForText("a|b", "|"), "a\\x7cb");
}

TEST(Filetime, ConvertsToUnixAndIsoForms) {
  struct Case { std::uint64_t filetime; std::int64_t unix; const char* iso; };
  const Case cases[] = {
      {116444736000000000ull, 0, "1970-01-01T00:00:00Z"},
      {132539328000000000ull, 1609459200, "2021-01-01T00:00:00Z"},
      {132539328001234567ull, 1609459200, "2021-01-01T00:00:00.1234567Z"},
      {1ull, -11644473600, "1601-01-01T00:00:00.0000001Z"},
      {125911584000000000ull, 946684800, "2000-01-01T00:00:00Z"},
      {0xFFFFFFFFFFFFFFFFull, 1833029933770, "60056-05-28T05:36:10.9551615Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FiletimeToUnixSeconds(c.filetime), c.unix) << c.iso;
    EXPECT_EQ(FiletimeToIso8601(c.filetime), c.iso);
  }
  EXPECT_EQ(FiletimeToUnixSeconds(0), 0);  // unset stays unset
}

}  // namespace
}  // namespace refsdig::host

// Names from disk made safe for recovery.
#include <gtest/gtest.h>

#include "host/base/text_escape.h"
#include "host/items/found_versions.h"
#include "host/recovery/safe_name.h"

namespace refsdig::host {
namespace {

// Checks how names from disk become names that can be created: SafeName replaces what is unsafe
// and cuts what is too long, NumberedName tells namesakes apart, and VersionedName marks a
// version. Most checks compare fixed inputs with exact results, and the long names are held to
// kMaxNameBytes. IsValidUtf8 supports the cutting test by stepping over one sequence at a time; a
// length of 0 means that none starts there, and an empty text passes.
bool IsValidUtf8(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t n = Utf8SequenceLength(rest);
    if (n == 0) return false;
    rest.remove_prefix(n);
  }
  return true;
}

// Each bad byte gets its own underscore, so the three bytes of the surrogate give three. "." and
// ".." get a prefix because only the whole name is special; "..." is an ordinary name and stays.
TEST(SafeName, HostileNamesBecomeSafeStandIns) {
  struct Case {
    std::string name;
    std::string safe;
  };
  const Case cases[] = {
      {"report.txt", "report.txt"},
      {"Grüße €.doc", "Grüße €.doc"},
      {"", "_"},
      {".", "_."},
      {"..", "_.."},
      {"...", "..."},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"/", "_"},
      {"a\\b", "a_b"},
      {std::string("a\0b", 3), "a_b"},
      {"tab\there\nnew", "tab_here_new"},
      {"\x7f", "_"},
      {"bad\xff\xfe utf8", "bad__ utf8"},
      {"\xc3", "_"},            // a cut-off sequence
      {"\xed\xa0\x80", "___"},  // an encoded surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(SafeName(c.name), c.safe) << c.safe;
}

TEST(SafeName, LongNamesAreCutAtACharacterAndKeepTheirExtension) {
  const std::string ascii = std::string(300, 'a') + ".txt";
  const std::string cut = SafeName(ascii);
  EXPECT_EQ(cut.size(), kMaxNameBytes);
  EXPECT_TRUE(cut.ends_with(".txt"));

  // 'é' is two bytes: an odd room must not split one.
  const std::string wide = "x" + [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "é";
    return s;
  }();
  const std::string safe = SafeName(wide);
  EXPECT_LE(safe.size(), kMaxNameBytes);
  // A whole prefix of this name is 1 + 2k bytes long, always odd, so an even limit leaves one byte
  // unused.
  EXPECT_GE(safe.size(), kMaxNameBytes - 1);
  EXPECT_TRUE(IsValidUtf8(safe));

  // A long extension is not kept apart: it is cut with the rest.
  const std::string longExtension = "a." + std::string(400, 'e');
  EXPECT_EQ(SafeName(longExtension).size(), kMaxNameBytes);
}

TEST(SafeName, NumberedStandInsStayShortAndKeepTheExtension) {
  EXPECT_EQ(NumberedName("a.txt", 2), "a~2.txt");
  EXPECT_EQ(NumberedName("README", 10), "README~10");
  EXPECT_EQ(NumberedName(".profile", 3), ".profile~3");
  const std::string longest = SafeName(std::string(255, 'b') + ".jpeg");
  // The stem gives up six more bytes to make room for "~12345", while ".jpeg" stays whole.
  const std::string numbered = NumberedName(longest, 12345);
  EXPECT_EQ(numbered.size(), kMaxNameBytes);
  EXPECT_TRUE(numbered.ends_with("~12345.jpeg"));
  EXPECT_NE(numbered, NumberedName(longest, 12346));
  // A name at the limit that ends in the very suffix it would be given.
  const std::string endsNumbered = std::string(kMaxNameBytes - 2, '_') + "~9";
  ASSERT_EQ(SafeName(endsNumbered), endsNumbered);
  // Cutting two bytes to fit "~9" would remove the old "~9" and put the same one back, giving the
  // taken name again.
  EXPECT_NE(NumberedName(endsNumbered, 9), endsNumbered);
  EXPECT_LE(NumberedName(endsNumbered, 9).size(), kMaxNameBytes);
}

}  // namespace
}  // namespace refsdig::host

namespace refsdig::host {
namespace {

// Only the last dot starts an extension, and a leading dot does not.
TEST(VersionedName, MarksTheVersionBeforeTheExtension) {
  struct Case {
    const char* name;
    const char* versioned;
  };
  const Case kCases[] = {
      {"a.txt", "a;v2.txt"}, {"archive.tar.gz", "archive.tar;v2.gz"},
      {"notes", "notes;v2"}, {".profile", ".profile;v2"},
      {"", ";v2"},
  };
  for (const Case& c : kCases) EXPECT_EQ(VersionedName(c.name, 2), c.versioned) << c.name;
}

}  // namespace
}  // namespace refsdig::host

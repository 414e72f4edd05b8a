/*
 * Tests the helpers that keep a name beside a length field of limited width. FitUtf8 finds how
 * much of a text may be kept, Set stores the cut copy with its length, and Load fills the same
 * pair from a stream. A long name has to be cut at a character boundary rather than get a length
 * that wraps.
 */
#include "model/name_field.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/support/memory_stream.h"

namespace refsdig::name_field {
namespace {

using test::MemoryStream;

TEST(FitUtf8, CutsBeforeACharacterThatWouldNotFit) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::size_t kept;
  };
  // A cut falls back to the start of a character: "abc" and a two-byte letter are five bytes, and
  // a limit of 4 would split the letter, so 3 are kept. Six bytes of 0x80 have no starting byte to
  // fall back to, so the cut stays at 4.
  const Case kCases[] = {
      {"shorter", "abc", 4, 3},
      {"exactly the limit", "abcd", 4, 4},
      {"ascii beyond", "abcde", 4, 4},
      {"two-byte character across the limit", "abc\xC3\xA9", 4, 3},
      {"three-byte character across the limit", "ab\xE6\x97\xA5", 4, 2},
      {"four-byte character across the limit", "a\xF0\x9F\x98\x80", 4, 1},
      {"character ends at the limit", "ab\xC3\xA9z", 4, 4},
      {"not UTF-8: cut at the limit", std::string(6, '\x80'), 4, 4},
      {"nothing fits", "\xC3\xA9", 0, 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(FitUtf8(c.text, c.limit), c.kept) << c.name;
}

// The index lies one past the counted bytes even when the count includes a NUL, so the array needs
// length + 1 bytes for this check.
template <class LengthT>
std::string Stored(const std::unique_ptr<char[]>& name, LengthT length) {
  EXPECT_EQ(name[length], '\0') << "the array ends in a NUL after the length";
  return std::string(name.get());
}

TEST(SetName, NeverGivesALengthItsFieldWraps) {
  std::unique_ptr<char[]> name;
  std::uint16_t length16 = 0;
  Set(std::string(65534, 'a').c_str(), Counting::WithNul, name, length16);
  EXPECT_EQ(length16, 65535);
  EXPECT_EQ(Stored(name, length16).size(), 65534u);

  // 65535 letters and the NUL make 65536, which is 0 in 16 bits, so one letter is dropped.
  Set(std::string(65535, 'b').c_str(), Counting::WithNul, name, length16);
  EXPECT_EQ(length16, 65535) << "cut rather than wrapped to 0";
  EXPECT_EQ(Stored(name, length16), std::string(65534, 'b'));

  // 65533 + 2 + 1 is again 65536, and dropping the whole character leaves 65533 bytes and the NUL.
  Set((std::string(65533, 'c') + "\xC3\xA9").c_str(), Counting::WithNul, name, length16);
  EXPECT_EQ(length16, 65534) << "the two-byte character does not fit";

  std::uint8_t length8 = 0;
  Set(std::string(300, 'd').c_str(), Counting::WithoutNul, name, length8);
  EXPECT_EQ(length8, 255);
  EXPECT_EQ(Stored(name, length8), std::string(255, 'd'));

  Set((std::string(254, 'e') + "\xC3\xA9").c_str(), Counting::WithoutNul, name, length8);
  EXPECT_EQ(length8, 254);
  EXPECT_EQ(Stored(name, length8), std::string(254, 'e'));
}

TEST(SetName, CountsTheNulOnlyWhenAskedAndIgnoresNone) {
  std::unique_ptr<char[]> name;
  std::uint16_t length = 0;
  Set("abc", Counting::WithNul, name, length);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(Stored(name, length), "abc");
  Set("abc", Counting::WithoutNul, name, length);
  EXPECT_EQ(length, 3);
  Set(nullptr, Counting::WithoutNul, name, length);
  EXPECT_EQ(length, 3);
  EXPECT_STREQ(name.get(), "abc");
}

TEST(LoadName, ReplacesTheNameOnlyWhenItWasReadWhole) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> saved;
    OnEmpty onEmpty;
    bool complete;
    std::uint16_t length;
    const char* text;
  };
  // The first two bytes are the length, low byte first. With KeepName an empty saved name sets the
  // length to 0 yet leaves the old text, so the two may disagree afterwards.
  const Case kCases[] = {
      {"a name", {2, 0, 'x', 'y'}, OnEmpty::KeepName, true, 2, "xy"},
      {"empty, kept", {0, 0}, OnEmpty::KeepName, true, 0, "old"},
      {"empty, cleared", {0, 0}, OnEmpty::ClearName, true, 0, ""},
      {"name cut short", {3, 0, 'x', 'y'}, OnEmpty::ClearName, false, 3, "old"},
      {"no length", {}, OnEmpty::ClearName, false, 3, "old"},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<char[]> name;
    std::uint16_t length = 0;
    Set("old", Counting::WithoutNul, name, length);
    MemoryStream in(c.saved);
    EXPECT_EQ(Load(in, c.onEmpty, name, length), c.complete) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
    EXPECT_STREQ(name.get(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace refsdig::name_field

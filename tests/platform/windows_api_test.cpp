/*
 * Checks the Win32 calls reached through one header: UTF-16 to UTF-8 conversion, calendar time to
 * FILETIME, caseless comparison, sleeping and the version number. The conversion tests lean on the
 * two-call protocol, where a call without a buffer returns the size and a second call fills a
 * buffer of that size. The same expectations run against the system's functions in a Windows
 * build, so a new row has to hold there too or be kept out with kSystemCalls.
 */
#include "platform/windows_api.h"

#include <gtest/gtest.h>

#include <string>

namespace refsdig::platform {
namespace {

// Asks for the size first and converts into a string of exactly that size. The unit count is
// passed explicitly, so an embedded NUL is converted like any other unit and no terminator is
// added: four units of "café" need five bytes.
std::string ToUtf8(const std::u16string& wide) {
  const int units = static_cast<int>(wide.size());
  const int needed =
      WideCharToMultiByte(kCodePageUtf8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
  // Zero comes back for empty input as well as for a refusal, so both end up as this marker, which
  // matches none of the expected strings.
  if (needed <= 0) return "<none>";
  std::string out(static_cast<std::size_t>(needed), '\0');
  const int written = WideCharToMultiByte(kCodePageUtf8, 0, wide.data(), units, out.data(), needed,
                                          nullptr, nullptr);
  // A fatal ASSERT cannot be used in a function that returns a value, so a mismatch is recorded
  // and the string is still returned.
  EXPECT_EQ(written, needed);
  return out;
}

TEST(WideCharToMultiByte, ConvertsUtf16ToUtf8) {
  struct Case {
    const char* name;
    std::u16string wide;
    std::string utf8;
  };
  // Each unpaired surrogate becomes U+FFFD, the bytes EF BF BD, so the swapped pair gives two of
  // them. Surrogates are built from numbers because a literal may not name one, and some expected
  // strings are split because a hex escape would otherwise swallow a following letter such as "a".
  const Case kCases[] = {
      {"ascii", u"report.txt", "report.txt"},
      {"two-byte", u"caf\u00E9", "caf\xC3\xA9"},
      {"three-byte", u"\u65E5\u672C", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", std::u16string(1, char16_t(0xD83D)) + u"a",
       "\xEF\xBF\xBD"
       "a"},
      {"lone low surrogate", u"a" + std::u16string(1, char16_t(0xDE00)), "a\xEF\xBF\xBD"},
      {"swapped pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)},
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"embedded NUL", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : kCases) EXPECT_EQ(ToUtf8(c.wide), c.utf8) << c.name;
}

// The Windows build makes the system's calls, and its tests run under wine.
// Where the stand-ins refuse more than wine does, the Windows build checks
// only what both agree on.
#if defined(_WIN32)
constexpr bool kSystemCalls = true;
#else
// A constant rather than a macro test at each use, so the branches it guards are compiled in both
// builds.
constexpr bool kSystemCalls = false;
#endif

TEST(WideCharToMultiByte, RefusesWhatThePlatformRefuses) {
  const std::u16string wide = u"\u00E9\u00E9";  // four bytes of UTF-8
  // Eight bytes are twice what the text needs, so the refusals that pass the full size cannot be
  // due to a lack of room.
  char out[8] = {};
  EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, wide.data(), 0, nullptr, 0, nullptr, nullptr), 0)
      << "empty input";
  EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, wide.data(), 2, out, 3, nullptr, nullptr), 0)
      << "output one byte short";
  if (!kSystemCalls) {
    // The system converts other code pages too, and wine takes a default
    // character for UTF-8 where Windows refuses it.
    EXPECT_EQ(WideCharToMultiByte(1252, 0, wide.data(), 2, out, 8, nullptr, nullptr), 0)
        << "other code page";
    EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, wide.data(), 2, out, 8, "?", nullptr), 0)
        << "default character";
  }
  // The same text with exactly four bytes is accepted, which shows that the input itself was not
  // the reason for the refusals above.
  EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, wide.data(), 2, out, 4, nullptr, nullptr), 4);
}

// A length of -1 means the input ends at its NUL, and that NUL counts in the result: "ab" gives
// two bytes plus one.
TEST(WideCharToMultiByte, MinusOneConvertsUpToAndWithTheTerminator) {
  const char16_t wide[] = u"ab";
  EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, wide, -1, nullptr, 0, nullptr, nullptr), 3);
}

// ASCII goes a run at a time and everything else a character at a time;
// the two must meet without a seam wherever they alternate, and a buffer
// too short by any amount must be refused wherever the cut falls.
TEST(WideCharToMultiByte, AsciiRunsAndOtherCharactersAlternate) {
  const std::u16string kLongAscii(300, u'x');
  const std::string kLongAsciiUtf8(300, 'x');
  const std::u16string kHigh(1, char16_t(0xD83D));
  const std::u16string kLow(1, char16_t(0xDE00));
  struct Case {
    const char* name;
    std::u16string wide;
    std::string utf8;
  };
  const Case kCases[] = {
      {"ascii, two-byte, ascii", u"ab\u00E9cd",
       "ab\xC3\xA9"
       "cd"},
      {"three-byte between runs", u"x\u65E5y\u672Cz", "x\xE6\x97\xA5y\xE6\x9C\xACz"},
      {"pair after a run", u"name\U0001F600", "name\xF0\x9F\x98\x80"},
      {"pair before a run", u"\U0001F600name", "\xF0\x9F\x98\x80name"},
      {"high surrogate ends a run", u"ab" + kHigh + u"cd",
       "ab\xEF\xBF\xBD"
       "cd"},
      {"low surrogate after a run", u"ab" + kLow, "ab\xEF\xBF\xBD"},
      {"high surrogate last", u"abc" + kHigh, "abc\xEF\xBF\xBD"},
      {"DEL is ASCII, U+0080 is not", u"\u007F\u0080", "\x7F\xC2\x80"},
      {"long runs around one character", kLongAscii + u"\u00E9" + kLongAscii,
       kLongAsciiUtf8 + "\xC3\xA9" + kLongAsciiUtf8},
  };
  for (const Case& c : kCases) {
    const int units = static_cast<int>(c.wide.size());
    const int needed =
        WideCharToMultiByte(kCodePageUtf8, 0, c.wide.data(), units, nullptr, 0, nullptr, nullptr);
    // Fatal on purpose: the buffers below are sized from the expected text but described to the
    // call by this number, so a larger one would let the call write past them.
    ASSERT_EQ(needed, static_cast<int>(c.utf8.size())) << c.name;
    std::string exact(c.utf8.size(), '\0');
    EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, c.wide.data(), units, exact.data(), needed,
                                  nullptr, nullptr),
              needed)
        << c.name << ": exact fit";
    EXPECT_EQ(exact, c.utf8) << c.name;
    // With eight bytes to spare the result must still be the bytes written, not the size of the
    // buffer.
    std::string roomy(c.utf8.size() + 8, '\0');
    EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, c.wide.data(), units, roomy.data(), needed + 8,
                                  nullptr, nullptr),
              needed)
        << c.name << ": room to spare";
    EXPECT_EQ(roomy.substr(0, c.utf8.size()), c.utf8) << c.name;
    for (int shortBy = 1; shortBy < needed; ++shortBy) {
      std::string cut(c.utf8.size(), '\0');
      EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, c.wide.data(), units, cut.data(),
                                    needed - shortBy, nullptr, nullptr),
                0)
          << c.name << ": " << shortBy << " bytes short";
    }
  }
}

TEST(WideCharToMultiByte, MinusOneWritesTheTerminatorAfterMixedText) {
  const char16_t wide[] = u"a\u00E9b";
  // The length is given because the constructor would otherwise stop at the NUL: a, C3, A9, b and
  // the terminator make five.
  const std::string expected(
      "a\xC3\xA9"
      "b\0",
      5);
  ASSERT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, wide, -1, nullptr, 0, nullptr, nullptr), 5);
  // Filled with a visible character so that a terminator that was not written cannot pass for a
  // zero already there.
  char out[5] = {'?', '?', '?', '?', '?'};
  EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, wide, -1, out, 5, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(out, 5), expected);
  EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, wide, -1, out, 4, nullptr, nullptr), 0)
      << "no room for the terminator";
}

// Joins the halves into one count of 100-nanosecond ticks since 1601. The high half is widened
// before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t Ticks(const FILETIME& ft) {
  return (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

TEST(SystemTimeToFileTime, GivesKnownFileTimes) {
  struct Case {
    SYSTEMTIME time;
    std::uint64_t ticks;
  };
  // The third value is the day of the week, which the conversion ignores; it is mostly left at 0.
  // The row for 2000 ends one millisecond, or 10,000 ticks, before March 1.
  const Case kCases[] = {
      {{1601, 1, 0, 1, 0, 0, 0, 0}, 0},
      {{2010, 5, 0, 1, 12, 30, 0, 0}, 129171906000000000ull},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
      {{2000, 2, 0, 29, 23, 59, 59, 999}, 125963423999990000ull},
      {{30827, 12, 0, 31, 23, 59, 59, 999}, 0x7FFF35F4F06C58F0ull},
  };
  for (const Case& c : kCases) {
    FILETIME ft{};
    ASSERT_NE(SystemTimeToFileTime(&c.time, &ft), 0) << c.time.wYear;
    EXPECT_EQ(Ticks(ft), c.ticks) << c.time.wYear;
  }
}

TEST(SystemTimeToFileTime, RefusesEveryFieldOutOfRange) {
  // A leap day, so that changing only the year to 2023 or 1900 makes the date invalid.
  const SYSTEMTIME good{2024, 2, 0, 29, 10, 20, 30, 400};
  FILETIME ft{};
  ASSERT_NE(SystemTimeToFileTime(&good, &ft), 0);
  struct Case {
    const char* name;
    void (*breakIt)(SYSTEMTIME&);
    bool wineAccepts = false;  // unchecked in the Windows build
  };
  const Case kCases[] = {
      {"year 1600", [](SYSTEMTIME& t) { t.wYear = 1600; }},
      {"year 30828", [](SYSTEMTIME& t) { t.wYear = 30828; }, true},
      {"month 0", [](SYSTEMTIME& t) { t.wMonth = 0; }},
      {"month 13", [](SYSTEMTIME& t) { t.wMonth = 13; }},
      {"day 0", [](SYSTEMTIME& t) { t.wDay = 0; }},
      {"February 29 of 2023", [](SYSTEMTIME& t) { t.wYear = 2023; }, true},
      {"February 29 of 1900", [](SYSTEMTIME& t) { t.wYear = 1900; }, true},
      {"April 31",
       [](SYSTEMTIME& t) {
         t.wMonth = 4;
         t.wDay = 31;
       }},
      {"hour 24", [](SYSTEMTIME& t) { t.wHour = 24; }},
      {"minute 60", [](SYSTEMTIME& t) { t.wMinute = 60; }},
      {"second 60", [](SYSTEMTIME& t) { t.wSecond = 60; }},
      {"millisecond 1000", [](SYSTEMTIME& t) { t.wMilliseconds = 1000; }},
  };
  for (const Case& c : kCases) {
    if (kSystemCalls && c.wineAccepts) continue;
    // A fresh copy for each row keeps one row's broken field from causing the next row's refusal.
    SYSTEMTIME t = good;
    c.breakIt(t);
    EXPECT_EQ(SystemTimeToFileTime(&t, &ft), 0) << c.name;
  }
}

// The two-byte strings are the UTF-8 forms of é and É, which differ only in case yet must compare
// as different.
TEST(Strnicmp, ComparesAsciiWithoutCase) {
  EXPECT_EQ(_strnicmp("ReFS", "REFS", 4), 0);
  EXPECT_EQ(_strnicmp("fsrs", "FSRS", 4), 0);
  EXPECT_NE(_strnicmp("ReFX", "ReFS", 4), 0);
  EXPECT_EQ(_strnicmp("ReFX", "ReFS", 3), 0) << "only n characters count";
  EXPECT_NE(_strnicmp("\xC3\xA9", "\xC3\x89", 2), 0) << "only ASCII letters fold";
  EXPECT_LT(_strnicmp("a", "b", 1), 0);
}

// At namespace scope, so that a lambda without captures can add to it.
std::uint32_t g_slept = 0;

TEST(Sleep, CanBeReplacedForTests) {
  const SleepFunction previous = ReplaceSleep([](std::uint32_t ms) { g_slept += ms; });
  Sleep(1000);
  Sleep(1000);
  // Puts the earlier function back, so later tests in the same process do not sleep through this
  // one's counter.
  ReplaceSleep(previous);
  EXPECT_EQ(g_slept, 2000u);
}

TEST(GetVersion, ReportsTheLowestSupportedVersion) {
  // The lowest byte is the major version and the next one the minor: 0x0206 in the low half reads
  // as 6.2.
  const std::uint32_t v = GetVersion();
  EXPECT_EQ(v & 0xFF, 6u);
  EXPECT_EQ((v >> 8) & 0xFF, 2u);
}

}  // namespace
}  // namespace refsdig::platform

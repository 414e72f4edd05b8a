#include "platform/windows_api.h"

#include <gtest/gtest.h>

#include <string>

namespace refsdig::platform {
namespace {

std::string ToUtf8(const std::u16string& wide) {
  const int units = static_cast<int>(wide.size());
  const int needed =
      WideCharToMultiByte(kCodePageUtf8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return "<none>";
  std::string out(static_cast<std::size_t>(needed), '\0');
  const int written = WideCharToMultiByte(kCodePageUtf8, 0, wide.data(), units, out.data(), needed,
                                          nullptr, nullptr);
  EXPECT_EQ(written, needed);
  return out;
}

TEST(WideCharToMultiByte, ConvertsUtf16ToUtf8) {
  struct Case {
    const char* name;
    std::u16string wide;
    std::string utf8;
  };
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
constexpr bool kSystemCalls = false;
#endif

TEST(WideCharToMultiByte, RefusesWhatThePlatformRefuses) {
  const std::u16string wide = u"\u00E9\u00E9";  // four bytes of UTF-8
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
  EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, wide.data(), 2, out, 4, nullptr, nullptr), 4);
}

TEST(WideCharToMultiByte, MinusOneConvertsUpToAndWithTheTerminator) {
  const char16_t wide[] = u"ab";
  EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, wide, -1, nullptr, 0, nullptr, nullptr), 3);
}

std::uint64_t Ticks(const FILETIME& ft) {
  return (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

TEST(SystemTimeToFileTime, GivesKnownFileTimes) {
  struct Case {
    SYSTEMTIME time;
    std::uint64_t ticks;
  };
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
    SYSTEMTIME t = good;
    c.breakIt(t);
    EXPECT_EQ(SystemTimeToFileTime(&t, &ft), 0) << c.name;
  }
}

TEST(Strnicmp, ComparesAsciiWithoutCase) {
  EXPECT_EQ(_strnicmp("ReFS", "REFS", 4), 0);
  EXPECT_EQ(_strnicmp("fsrs", "FSRS", 4), 0);
  EXPECT_NE(_strnicmp("ReFX", "ReFS", 4), 0);
  EXPECT_EQ(_strnicmp("ReFX", "ReFS", 3), 0) << "only n characters count";
  EXPECT_NE(_strnicmp("\xC3\xA9", "\xC3\x89", 2), 0) << "only ASCII letters fold";
  EXPECT_LT(_strnicmp("a", "b", 1), 0);
}

std::uint32_t g_slept = 0;

TEST(Sleep, CanBeReplacedForTests) {
  const SleepFunction previous = ReplaceSleep([](std::uint32_t ms) { g_slept += ms; });
  Sleep(1000);
  Sleep(1000);
  ReplaceSleep(previous);
  EXPECT_EQ(g_slept, 2000u);
}

TEST(GetVersion, ReportsTheLowestSupportedVersion) {
  const std::uint32_t v = GetVersion();
  EXPECT_EQ(v & 0xFF, 6u);
  EXPECT_EQ((v >> 8) & 0xFF, 2u);
}

}  // namespace
}  // namespace refsdig::platform

/*
 * Implements the platform calls the library needs without Windows: a version number, a replaceable
 * sleep, UTF-16 to UTF-8 conversion, calendar time to file time, and a case-blind compare. Apart
 * from the sleep pointer the code keeps no changing state. The two conversions report failure by
 * returning 0, and check their arguments before the helpers above them index a table or write a
 * byte.
 */
#include "platform/windows_api.h"

#include <chrono>
#include <thread>

namespace refsdig::platform {
namespace {

// The stand-in reports the lowest version the library supports.
constexpr std::uint32_t kReportedMajor = 6;
constexpr std::uint32_t kReportedMinor = 2;

void RealSleep(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Holds a callable function as long as it is swapped through ReplaceSleep, which turns null into
// RealSleep; Sleep therefore calls it unchecked.
SleepFunction g_sleep = &RealSleep;

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Must agree with the cases of PutUtf8: the converter checks the room for this many bytes, then
// lets PutUtf8 write them.
int Utf8Length(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

// Does no bounds check of its own. Each trailing byte carries six bits, so U+20AC becomes E2 82
// AC: 2 from the top bits, then 0x02, then 0x2C.
void PutUtf8(char32_t c, char* out) {
  auto byte = [](char32_t v) { return static_cast<char>(static_cast<unsigned char>(v)); };
  switch (Utf8Length(c)) {
    case 1: out[0] = byte(c); break;
    case 2:
      out[0] = byte(0xC0 | (c >> 6));
      out[1] = byte(0x80 | (c & 0x3F));
      break;
    case 3:
      out[0] = byte(0xE0 | (c >> 12));
      out[1] = byte(0x80 | ((c >> 6) & 0x3F));
      out[2] = byte(0x80 | (c & 0x3F));
      break;
    default:
      out[0] = byte(0xF0 | (c >> 18));
      out[1] = byte(0x80 | ((c >> 12) & 0x3F));
      out[2] = byte(0x80 | ((c >> 6) & 0x3F));
      out[3] = byte(0x80 | (c & 0x3F));
      break;
  }
}

bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table unchecked.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1601-01-01 to the given date (proleptic Gregorian calendar).
std::uint64_t DaysSince1601(unsigned year, unsigned month, unsigned day) {
  const std::uint64_t y = year - 1601;
  // 1601 opens a 400-year cycle, so these divisions count exactly the leap days of the full years
  // gone by. For 1970, y is 369: 134685 + 92 - 3 + 0 = 134774 days.
  std::uint64_t days = y * 365 + y / 4 - y / 100 + y / 400;
  for (unsigned m = 1; m < month; ++m) days += DaysInMonth(year, m);
  return days + day - 1;
}

}  // namespace

// Major version in the low byte, minor in the next: 6 and 2 give 0x0206.
std::uint32_t GetVersion() { return kReportedMajor | (kReportedMinor << 8); }

void Sleep(std::uint32_t milliseconds) { g_sleep(milliseconds); }

SleepFunction ReplaceSleep(SleepFunction replacement) {
  SleepFunction previous = g_sleep;
  g_sleep = replacement ? replacement : &RealSleep;
  return previous;
}

int WideCharToMultiByte(std::uint32_t codePage, std::uint32_t flags, const char16_t* wide,
                        int wideUnits, char* out, int outBytes, const char* defaultChar,
                        int* usedDefaultChar) {
  // The platform refuses a default character for UTF-8.
  if (codePage != kCodePageUtf8 || flags != 0 || defaultChar || usedDefaultChar) return 0;
  // -1 is the one negative length accepted; it asks for a scan to the terminator.
  if (!wide || wideUnits == 0 || wideUnits < -1 || outBytes < 0) return 0;
  if (outBytes > 0 && !out) return 0;

  std::size_t units = 0;
  if (wideUnits == -1) {
    while (wide[units] != 0) ++units;
    ++units;  // the terminator is converted as well
  } else {
    units = static_cast<std::size_t>(wideUnits);
  }

  // With no output size the call only measures, so `out` may be null and is not touched.
  const bool counting = outBytes == 0;
  const auto room = static_cast<std::size_t>(outBytes);
  std::size_t written = 0;
  for (std::size_t i = 0; i < units;) {
    // Most names are ASCII: a run of it is one byte a unit, copied or
    // counted without the work of a character. A buffer too short is
    // filled up to where the run no longer fits, as the one-at-a-time path
    // fills it.
    if (wide[i] < 0x80) {
      if (counting) {
        const std::size_t start = i;
        while (i < units && wide[i] < 0x80) ++i;
        written += i - start;
        // The result is an int, so a larger count is reported as failure instead of wrapping.
        if (written > static_cast<std::size_t>(INT32_MAX)) return 0;
      } else {
        for (; i < units && wide[i] < 0x80; ++i) {
          if (written == room) return 0;
          out[written++] = static_cast<char>(wide[i]);
        }
      }
      continue;
    }
    char32_t c = wide[i];
    if (IsHighSurrogate(wide[i]) && i + 1 < units && IsLowSurrogate(wide[i + 1])) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra
      // step of `i` consumes the second half.
      c = 0x10000 + ((char32_t(wide[i]) - 0xD800) << 10) + (char32_t(wide[i + 1]) - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(wide[i]) || IsLowSurrogate(wide[i])) {
      // A half without its partner, including a high one at the very end, becomes U+FFFD and takes
      // three bytes.
      c = kReplacementCharacter;
    }
    ++i;
    const int length = Utf8Length(c);
    if (!counting) {
      // `written` stays at or below `room`, so the subtraction cannot wrap. A character is written
      // whole or not at all.
      if (room - written < static_cast<std::size_t>(length)) return 0;
      PutUtf8(c, out + written);
    }
    written += static_cast<std::size_t>(length);
    if (written > static_cast<std::size_t>(INT32_MAX)) return 0;
  }
  return static_cast<int>(written);
}

int SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (!st || !ft) return 0;
  if (st->wYear < 1601 || st->wYear > 30827) return 0;
  if (st->wMonth < 1 || st->wMonth > 12) return 0;
  // Relies on the month check above, since DaysInMonth indexes by month. wDayOfWeek is ignored.
  if (st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth)) return 0;
  if (st->wHour >= 24 || st->wMinute >= 60 || st->wSecond >= 60 || st->wMilliseconds >= 1000)
    return 0;

  constexpr std::uint64_t kTicksPerMillisecond = 10'000;
  constexpr std::uint64_t kTicksPerSecond = 1000 * kTicksPerMillisecond;
  // The 64-bit day count comes first, so the sum is 64-bit too. 1970-01-01 gives 134774 * 86400 =
  // 11644473600 seconds, or 116444736000000000 ticks of 100 ns.
  const std::uint64_t seconds = DaysSince1601(st->wYear, st->wMonth, st->wDay) * 86400 +
                                st->wHour * 3600u + st->wMinute * 60u + st->wSecond;
  const std::uint64_t ticks = seconds * kTicksPerSecond + st->wMilliseconds * kTicksPerMillisecond;
  ft->dwLowDateTime = static_cast<std::uint32_t>(ticks);
  ft->dwHighDateTime = static_cast<std::uint32_t>(ticks >> 32);
  return 1;
}

int _strnicmp(const char* a, const char* b, std::size_t count) {
  // Folds ASCII letters only, whatever the locale; bytes from 0x80 up compare as they are, above
  // all ASCII.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (std::size_t i = 0; i < count; ++i) {
    const int ca = lower(static_cast<unsigned char>(a[i]));
    const int cb = lower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
    // Both strings ended together; reading on would pass their terminators.
    if (ca == 0) return 0;
  }
  return 0;
}

}  // namespace refsdig::platform

// The few operating-system and C-runtime calls the library makes, under the
// names it calls them by. On Linux they are our own stand-ins; the Windows
// build maps the same names onto the real calls. No other code knows which.
#pragma once

#include <cstddef>
#include <cstdint>

namespace refsdig::platform {

constexpr std::uint32_t kCodePageUtf8 = 65001;

// Calendar time split into fields, in the order Windows lays them out.
struct SYSTEMTIME {
  std::uint16_t wYear;
  std::uint16_t wMonth;
  std::uint16_t wDayOfWeek;  // ignored on input, as the platform does
  std::uint16_t wDay;
  std::uint16_t wHour;
  std::uint16_t wMinute;
  std::uint16_t wSecond;
  std::uint16_t wMilliseconds;
};

// 100-nanosecond intervals since 1601-01-01 UTC, split into two halves.
struct FILETIME {
  std::uint32_t dwLowDateTime;
  std::uint32_t dwHighDateTime;
};

// Operating-system version: major in the low byte, minor in the next.
std::uint32_t GetVersion();

// Blocks the calling thread. Tests replace it so that pauses cost no time.
void Sleep(std::uint32_t milliseconds);
using SleepFunction = void (*)(std::uint32_t milliseconds);
// Installs `replacement` (nullptr restores the real sleep); returns the
// previous one.
SleepFunction ReplaceSleep(SleepFunction replacement);

// UTF-16 to a multi-byte code page; only code page 65001 with flags 0 is
// supported. With `outBytes` 0 it returns the bytes needed; otherwise the
// bytes written, or 0 when they do not fit. `wideUnits` -1 means the input
// ends at its first NUL, which is then converted too.
int WideCharToMultiByte(std::uint32_t codePage, std::uint32_t flags, const char16_t* wide,
                        int wideUnits, char* out, int outBytes, const char* defaultChar,
                        int* usedDefaultChar);

// Non-zero on success; 0 when any field is out of range.
int SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);

// ASCII case-insensitive comparison of at most `count` characters.
int _strnicmp(const char* a, const char* b, std::size_t count);

}  // namespace refsdig::platform

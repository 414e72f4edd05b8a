// The Windows build: each call goes to the system or its C runtime.
#include "platform/windows_api.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string.h>

namespace refsdig::platform {
namespace {

// Our field structs mirror the system's, so a copy moves each field to its
// twin; the checks keep the two from drifting apart.
static_assert(sizeof(SYSTEMTIME) == sizeof(::SYSTEMTIME));
static_assert(sizeof(FILETIME) == sizeof(::FILETIME));
static_assert(sizeof(char16_t) == sizeof(wchar_t) && alignof(char16_t) == alignof(wchar_t));
static_assert(sizeof(int) == sizeof(::BOOL));

void RealSleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

SleepFunction g_sleep = &RealSleep;

}  // namespace

std::uint32_t GetVersion() { return ::GetVersion(); }

void Sleep(std::uint32_t milliseconds) { g_sleep(milliseconds); }

SleepFunction ReplaceSleep(SleepFunction replacement) {
  SleepFunction previous = g_sleep;
  g_sleep = replacement ? replacement : &RealSleep;
  return previous;
}

int WideCharToMultiByte(std::uint32_t codePage, std::uint32_t flags, const char16_t* wide,
                        int wideUnits, char* out, int outBytes, const char* defaultChar,
                        int* usedDefaultChar) {
  // UTF-16 code units are wchar_t on Windows; the system only reads them.
  ::BOOL used = FALSE;
  const int result =
      ::WideCharToMultiByte(codePage, flags, reinterpret_cast<const wchar_t*>(wide), wideUnits, out,
                            outBytes, defaultChar, usedDefaultChar ? &used : nullptr);
  if (usedDefaultChar) *usedDefaultChar = used;
  return result;
}

int SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
  if (!systemTime || !fileTime) return 0;
  const ::SYSTEMTIME in{systemTime->wYear,   systemTime->wMonth,       systemTime->wDayOfWeek,
                        systemTime->wDay,    systemTime->wHour,        systemTime->wMinute,
                        systemTime->wSecond, systemTime->wMilliseconds};
  ::FILETIME result{};
  if (!::SystemTimeToFileTime(&in, &result)) return 0;
  fileTime->dwLowDateTime = result.dwLowDateTime;
  fileTime->dwHighDateTime = result.dwHighDateTime;
  return 1;
}

int _strnicmp(const char* a, const char* b, std::size_t count) { return ::_strnicmp(a, b, count); }

}  // namespace refsdig::platform

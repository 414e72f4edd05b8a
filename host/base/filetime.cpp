/*
 * Turns 100 ns ticks since 1601 into Unix seconds, a timespec or ISO text; the last two pair those
 * seconds, rounded down, with the leftover ticks, so the fraction counts forward even before 1970.
 */
#include "host/base/filetime.h"

#include <fmt/format.h>

namespace refsdig::host {
namespace {
constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosecondsPerTick = 100;
}  // namespace

std::int64_t FiletimeToUnixSeconds(std::uint64_t filetime) {
  if (filetime == 0) return 0;
  return static_cast<std::int64_t>(filetime / kTicksPerSecond) - kSecondsFrom1601To1970;
}

std::string FiletimeToIso8601(std::uint64_t filetime) {
  const std::int64_t seconds = FiletimeToUnixSeconds(filetime);
  const std::uint64_t ticks = filetime % kTicksPerSecond;
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t inDay = seconds % kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 s gives day 0 and -1,
  // corrected to day -1 and 86399, which is 23:59:59.
  if (inDay < 0) {
    inDay += kSecondsPerDay;
    --days;
  }
  // Days since 1970 to a proleptic Gregorian date, for any year a FILETIME
  // reaches (up to 60056, beyond what the standard calendar types hold).
  const std::int64_t shifted = days + 719468;
  // Adding 719468 counts days from 0000-03-01, and 146097 days make one 400-year era. Years start
  // in March, which puts the leap day last.
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const std::int64_t dayOfEra = shifted - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  // January and February close the March-based year, hence the extra one: day 0 gives era 4,
  // yearOfEra 369 and monthIndex 10, so 1970-01-01.
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day,
                                 inDay / 3600, inDay / 60 % 60, inDay % 60);
  if (ticks != 0) text += fmt::format(".{:07}", ticks);
  return text + "Z";
}

struct timespec FiletimeToTimespec(std::uint64_t filetime) {
  struct timespec spec {};
  spec.tv_sec = static_cast<time_t>(FiletimeToUnixSeconds(filetime));
  spec.tv_nsec = static_cast<long>(filetime % kTicksPerSecond) * kNanosecondsPerTick;
  return spec;
}

}  // namespace refsdig::host

// Windows FILETIMEs (100 ns since 1601-01-01 UTC) as other formats want them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace refsdig::host {

// Whole seconds since 1970 (negative before); 0 stays 0, meaning unset.
std::int64_t FiletimeToUnixSeconds(std::uint64_t filetime);
// "2021-03-04T05:06:07.1234567Z", the fraction left out when it is 0.
std::string FiletimeToIso8601(std::uint64_t filetime);
// For utimensat; 0 gives none (UTIME_OMIT is the caller's to choose).
struct timespec FiletimeToTimespec(std::uint64_t filetime);

}  // namespace refsdig::host

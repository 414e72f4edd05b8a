// The bytes of a table node that no live entry has claimed: where deleted
// entries may still lie.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace refsdig {

// Half-open node-relative ranges [start, end), in the order carving left
// them: split-off front parts go to the end, so the order in which the
// slack is later searched follows the order of the live entries.
using FreeRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Removes the `length` bytes at `start` (one live entry) from the first
// range that holds them whole; an entry straddling a range end, or lying
// where nothing is free, changes nothing.
void CarveRange(FreeRanges& ranges, std::uint64_t start, std::uint64_t length);

}  // namespace refsdig

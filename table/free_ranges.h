// The bytes of a table node that no live entry has claimed: where deleted
// entries may still lie.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "format/block_buffer.h"
#include "format/byte_view.h"
#include "format/entry_header.h"

namespace refsdig {

// Half-open node-relative ranges [start, end), in the order carving left
// them: split-off front parts go to the end, so the order in which the
// slack is later searched follows the order of the live entries.
using FreeRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Removes the `length` bytes at `start` (one live entry) from the first
// range that holds them whole; an entry straddling a range end, or lying
// where nothing is free, changes nothing.
void CarveRange(FreeRanges& ranges, std::uint64_t start, std::uint64_t length);

// Where no plausible entry starts, free space is searched in these steps.
constexpr std::uint64_t kSlackStep = 8;

// Offers `visit` (entry header, its position in `block`) every plausible
// entry that the free ranges of the node at `node` still hold, in range
// order, skipping over each one it finds; stops when `visit` returns false.
// A range may end far beyond the block: no candidate is looked for where
// its header could not fit.
template <class Visit>
void ScanFreeRanges(const FreeRanges& ranges, ByteView block, std::uint64_t node, Visit&& visit) {
  for (const auto& [start, end] : ranges) {
    for (std::uint64_t a = start; a < end && node + a < block.size();) {
      CMTVEntryAdapter candidate;
      const std::uint64_t at = node + a;
      // Free space is mostly zeros or leftovers: the entry length alone
      // rules out nearly every step before the whole header is decoded.
      const auto length = block.Read<std::uint32_t>(at + CMTVEntryAdapter::kEntryLengthAt);
      if (length && *length != 0 && *length <= end - a && DecodeAt(block, candidate, at) &&
          candidate.EntryLength() != 0 && candidate.EntryLength() <= end - a) {
        if (!visit(candidate, at)) return;
        a += candidate.EntryLength();
      } else {
        a += kSlackStep;
      }
    }
  }
}

}  // namespace refsdig

// What the searches refused of the image, as the user reads it: a summary
// line, a line per kind followed by the refusals kept in full, or one JSON
// line.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/image/read_map.h"
#include "refsdig/damage_report.h"

namespace refsdig::host {

struct DamageTally {
  // One refusal as the library described it, in strings of the tool's own.
  struct Refusal {
    std::string structure;  // "table header"
    std::string field;      // "length"
    std::string expected;   // the rule, in words
    std::uint64_t found = 0;
    std::uint64_t block = 0;
    std::uint64_t byte = 0;  // where the field begins in the block
  };
  struct Kind {
    std::uint64_t count = 0;
    std::vector<std::uint64_t> blocks;  // the first few, as the library kept them
    std::vector<Refusal> refusals;      // the first few in full, likewise
  };
  std::array<Kind, kDamageKindCount> kinds;

  // Image byte ranges the search was handed as zeros because the image
  // would not give them, merged, in image order; the first
  // kMaxUnreadableKept, and how many more.
  static constexpr std::size_t kMaxUnreadableKept = 4096;
  std::vector<ImageRange> unreadable;
  std::uint64_t unreadableLeftOut = 0;

  // Adds what `report` counted (none: nothing).
  void Add(IDamageReport* report);
  // Adds ranges found unreadable, as a device kept them.
  void AddUnreadable(const std::vector<ImageRange>& ranges, std::uint64_t leftOut);
  // Refusals, the unreadable ranges apart.
  [[nodiscard]] std::uint64_t Total() const;
  [[nodiscard]] std::uint64_t UnreadableCount() const {
    return unreadable.size() + unreadableLeftOut;
  }
};

// "3 structures refused: 2 bad node headers (blocks 812, 813), 1 extent
// record past the volume end (block 40)", then "; 2 ranges of the image
// could not be read and were searched as zeros: 512 bytes at byte 1048576,
// ..."; empty when nothing was refused or unreadable.
std::string DamageSummary(const DamageTally& tally);
// One line per kind refused, each with its blocks, and after it a line for
// each of its refusals kept in full: "  block 863, byte 48: table header
// length found 0x28, expected more than 40, for the long form (marker 40)".
std::vector<std::string> DamageLines(const DamageTally& tally);
// {"type":"damage","total":N,"kinds":[{"kind":...,"count":...,"blocks":[...],
// "refusals":[{"structure":...,"field":...,"found":...,"expected":...,
// "block":...,"byte":...},...]},...]}, with "unreadable":[[offset,length],
// ...],"unreadable_left_out":N after "kinds" when some ranges were.
std::string DamageJsonLine(const DamageTally& tally);

// The report after a listing in `format`: the JSON line for "json", else
// "# damage: ..." lines (or "# damage: none").
void WriteDamage(std::FILE* out, const DamageTally& tally, const std::string& format);

}  // namespace refsdig::host

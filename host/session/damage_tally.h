// What the searches refused of the image, as the user reads it: a summary
// line, a line per kind followed by the refusals kept in full, or one JSON
// line.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

  // Adds what `report` counted (none: nothing).
  void Add(IDamageReport* report);
  [[nodiscard]] std::uint64_t Total() const;
};

// "3 structures refused: 2 bad node headers (blocks 812, 813), 1 extent
// record past the volume end (block 40)"; empty when nothing was refused.
std::string DamageSummary(const DamageTally& tally);
// One line per kind refused, each with its blocks, and after it a line for
// each of its refusals kept in full: "  block 863, byte 48: table header
// length found 0x28, expected more than 40, for the long form (marker 40)".
std::vector<std::string> DamageLines(const DamageTally& tally);
// {"type":"damage","total":N,"kinds":[{"kind":...,"count":...,"blocks":[...],
// "refusals":[{"structure":...,"field":...,"found":...,"expected":...,
// "block":...,"byte":...},...]},...]}
std::string DamageJsonLine(const DamageTally& tally);

// The report after a listing in `format`: the JSON line for "json", else
// "# damage: ..." lines (or "# damage: none").
void WriteDamage(std::FILE* out, const DamageTally& tally, const std::string& format);

}  // namespace refsdig::host

// What the searches refused of the image, as the user reads it: a summary
// line, a line per kind, or one JSON line.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "refsdig/damage_report.h"

namespace refsdig::host {

struct DamageTally {
  struct Kind {
    std::uint64_t count = 0;
    std::vector<std::uint64_t> blocks;  // the first few, as the library kept them
  };
  std::array<Kind, kDamageKindCount> kinds;

  // Adds what `report` counted (none: nothing).
  void Add(IDamageReport* report);
  [[nodiscard]] std::uint64_t Total() const;
};

// "3 structures refused: 2 bad node headers (blocks 812, 813), 1 extent
// record past the volume end (block 40)"; empty when nothing was refused.
std::string DamageSummary(const DamageTally& tally);
// One line per kind refused, each with its blocks.
std::vector<std::string> DamageLines(const DamageTally& tally);
// {"type":"damage","total":N,"kinds":[{"kind":...,"count":...,"blocks":[...]},...]}
std::string DamageJsonLine(const DamageTally& tally);

// The report after a listing in `format`: the JSON line for "json", else
// "# damage: ..." lines (or "# damage: none").
void WriteDamage(std::FILE* out, const DamageTally& tally, const std::string& format);

}  // namespace refsdig::host

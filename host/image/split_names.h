// Names of split raw image segments: a stem, a dot and a zero-padded number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace refsdig::host {

struct SplitName {
  std::string stem;        // everything up to and including the dot
  std::size_t digits = 0;  // width of the number
  std::uint64_t number = 0;

  [[nodiscard]] std::uint64_t LastNumber() const;
  [[nodiscard]] std::string SegmentPath(std::uint64_t segment) const;
};

// "disk.001" -> {"disk.", 3, 1}; none unless the name ends in a dot and 3 to
// 6 digits.
std::optional<SplitName> ParseSplitName(const std::string& path);

}  // namespace refsdig::host

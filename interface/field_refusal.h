// Why a decoder refused a structure, as a value: the field that broke its
// rule, what the field held and what the rule asks, and where the field
// lies. Decoders hand it on and the damage report keeps it; no code decides
// anything on its words, which are for the reader of the report.
#pragma once

#include <cstdint>

namespace refsdig {

struct FieldRefusal {
  // String literals of the library; none (null) when nothing was refused.
  const char* structure = nullptr;  // "table header"
  const char* field = nullptr;      // "length"
  const char* expected = nullptr;   // the rule in words: "32, the header's size"
  std::uint64_t found = 0;          // the field's value as read
  // The byte where the field begins, counted from the start of the bytes
  // decoded (for a table's structures, the block).
  std::uint64_t at = 0;

  [[nodiscard]] constexpr bool IsRefusal() const { return structure != nullptr; }
};

}  // namespace refsdig

// What a ReFS properties object's saved form holds: the change time, which
// no operation returns, and everything else its operations do, the runs
// included. One Save read here costs less than the getters and a run-list
// object made and destroyed for every one of a million files. The saved form: a 16-bit name length
// L, the name, size, attributes, three FILETIMEs, the deleted byte, the change time, then a 32-bit
// presence value and, when it is not 0, the runs: a 32-bit byte count N, N bytes of mapping pairs
// and a 16-bit resident value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "host/items/item.h"

namespace refsdig::host {

struct SavedReFSFacts {
  std::string_view name;  // into the saved bytes, hostile
  std::uint64_t size = 0;
  std::uint16_t attributes = 0;
  std::uint64_t created = 0;  // FILETIMEs
  std::uint64_t modified = 0;
  std::uint64_t accessed = 0;
  std::uint8_t deleted = 0;
  std::uint64_t changed = 0;
  std::vector<ClusterRun> runs;
};

// Where the parts of a saved form lie; none when the bytes end before the
// change time's end.
struct SavedReFSLayout {
  std::size_t nameLength = 0;  // the name's bytes follow the 16-bit length
  std::size_t fixedAt = 0;     // size, attributes, the times, deleted, change time
  bool whole = false;          // the runs' part too
  std::size_t pairsAt = 0;
  std::size_t pairBytes = 0;  // 0: no runs
  bool resident = false;      // the first run only
};
std::optional<SavedReFSLayout> LayOutSavedReFSForm(std::span<const std::uint8_t> saved);

// None when the bytes end before the change time or inside the runs' part;
// pairs that do not decode end the runs there, as the library's own run
// lists end them. A resident value other than 0 keeps the first run only.
std::optional<SavedReFSFacts> ReadSavedReFSFacts(std::span<const std::uint8_t> saved);
// The same into `facts`, whose run storage is reused; false as above.
bool ReadSavedReFSFacts(std::span<const std::uint8_t> saved, SavedReFSFacts& facts);

}  // namespace refsdig::host

// The names recovery writes under its output folder, made from names read
// from disk. The input is a tree of entries, each a byte (bits 0-1 its
// depth below the folder, bit 7 set for a directory), a 16-bit
// little-endian length and the name's bytes. Every name written must be
// one component that cannot leave its folder, valid UTF-8 without control
// characters, at most 255 bytes, and no folder may hold one name twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/name_checks.h"
#include "host/recovery/safe_name.h"

namespace {

using refsdig::fuzz::CheckComponent;
using refsdig::fuzz::Fail;

// As recovery: stand-ins tried for a taken name before giving up.
constexpr unsigned kMaxNumberedNames = 10000;
constexpr unsigned kMaxDepth = 4;
constexpr std::uint8_t kDirectoryBit = 0x80;
constexpr std::uint8_t kDepthMask = 0x03;

// The names a folder already holds.
using Folder = std::set<std::string>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Folder> open{Folder{}};  // open[d]: the folder at depth d
  std::size_t at = 0;
  while (size - at >= 3) {
    const std::uint8_t kind = data[at];
    const std::size_t length =
        std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    const std::string_view name(reinterpret_cast<const char*>(data) + at + 3, length);
    at += 3 + length;
    const std::size_t depth = std::min<std::size_t>(kind & kDepthMask, open.size() - 1);
    open.resize(depth + 1);
    Folder& folder = open[depth];

    const std::string safe = refsdig::host::SafeName(name);
    CheckComponent(safe);
    std::string chosen;
    for (unsigned n = 1; n <= kMaxNumberedNames && chosen.empty(); ++n) {
      const std::string candidate = n == 1 ? safe : refsdig::host::NumberedName(safe, n);
      CheckComponent(candidate);
      if (n > 1 && candidate == safe) Fail("a numbered name equal to the name", candidate);
      if (!folder.count(candidate)) chosen = candidate;
    }
    if (chosen.empty()) continue;  // recovery gives up on this one
    if (!folder.insert(chosen).second) Fail("a name twice in one folder", chosen);
    // Each component is checked alone: a path of them cannot leave the
    // output folder.
    if ((kind & kDirectoryBit) && depth + 1 < kMaxDepth) open.emplace_back();
  }
  return 0;
}

// The reader of ddrescue mapfiles, on any text. An accepted mapfile gives
// ranges in order, apart, not empty, inside its blocks; written again and
// read back it gives them again. A refused one gives nothing but its reason
// and a line the text has.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "host/image/mapfile.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace refsdig::host;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ParsedMapfile parsed = ParseMapfile(text);
  if (!parsed.error.empty()) {
    if (!parsed.unrescued.empty()) Fail("ranges from a refused mapfile", parsed.error);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (parsed.errorLine > lines) Fail("a refusal at a line past the text", parsed.error);
    return 0;
  }
  if (parsed.first > parsed.end) Fail("blocks that end before they begin");
  std::uint64_t at = parsed.first;
  std::vector<StateRange> ranges;
  for (const ImageRange& range : parsed.unrescued) {
    if (range.length == 0) Fail("an empty range");
    if (range.offset < at || (range.offset == at && !ranges.empty()))
      Fail("ranges out of order, overlapping or not merged");
    if (range.length > parsed.end - range.offset) Fail("a range past the last block");
    if (range.offset > at) ranges.push_back({at, range.offset - at, ByteState::kRead});
    ranges.push_back({range.offset, range.length, ByteState::kUnreadable});
    at = range.offset + range.length;
  }
  if (parsed.end > at) ranges.push_back({at, parsed.end - at, ByteState::kRead});
  // Written from 0, so the part before the first block comes back '?'.
  const ParsedMapfile again =
      ParseMapfile(MapfileText(ranges, parsed.end, {"refsdig", "fuzz", 0, 0}));
  if (!again.error.empty()) Fail("a mapfile written that is refused", again.error);
  std::vector<ImageRange> expected;
  if (parsed.first != 0) expected.push_back({0, parsed.first});
  for (const ImageRange& range : parsed.unrescued) {
    if (!expected.empty() && expected.back().offset + expected.back().length == range.offset)
      expected.back().length += range.length;
    else
      expected.push_back(range);
  }
  if (parsed.end == 0 && expected.empty()) return 0;
  if (again.unrescued != expected) Fail("ranges that do not read back as written");
  return 0;
}

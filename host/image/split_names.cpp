/*
 * Takes a segment's path apart into stem, width and number, and builds the path of any other
 * number from the same stem and width.
 */
#include "host/image/split_names.h"

namespace refsdig::host {
namespace {
constexpr std::size_t kMinDigits = 3;
constexpr std::size_t kMaxDigits = 6;
}  // namespace

std::optional<SplitName> ParseSplitName(const std::string& path) {
  std::size_t digits = 0;
  // Counting goes one digit past the limit, enough to refuse a longer run without reading all of
  // it.
  while (digits < path.size() && digits <= kMaxDigits) {
    const char c = path[path.size() - 1 - digits];
    if (c < '0' || c > '9') break;
    ++digits;
  }
  if (digits < kMinDigits || digits > kMaxDigits || digits == path.size()) return std::nullopt;
  const std::size_t dot = path.size() - digits - 1;
  if (path[dot] != '.' || dot == 0 || path[dot - 1] == '/') return std::nullopt;
  SplitName name;
  name.stem = path.substr(0, dot + 1);
  name.digits = digits;
  name.number = std::stoull(path.substr(dot + 1));
  return name;
}

std::uint64_t SplitName::LastNumber() const {
  // A width of 3 gives 9, 99, 999.
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < digits; ++i) last = last * 10 + 9;
  return last;
}

std::string SplitName::SegmentPath(std::uint64_t segment) const {
  std::string number = std::to_string(segment);
  // A number already wider than the width is kept whole.
  if (number.size() < digits) number.insert(0, digits - number.size(), '0');
  return stem + number;
}

}  // namespace refsdig::host

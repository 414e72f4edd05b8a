/*
 * Makes an image fail reads of bytes its mapfile does not mark as rescued. WithMapfile loads and
 * parses the file, WithUnrescuedRanges adds what lies outside the map and joins neighbours, and
 * the wrapper searches that list on each read. The search needs the list in order and free of
 * empty ranges: the order comes from the caller, and the empty ones are dropped here.
 */
#include "host/image/mapfile_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <utility>

#include "host/image/mapfile.h"

namespace refsdig::host {
namespace {

// No descriptor (ImageBehind): a library reading by it would read the
// rescue's fill.
class UnrescuedImage final : public ImageBehind {
 public:
  UnrescuedImage(std::unique_ptr<ImageSource> source, std::vector<ImageRange> unrescued)
      : ImageBehind(std::move(source)), unrescued_(std::move(unrescued)) {}

  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // One unrescued byte fails the whole read rather than shortening it.
    if (!out.empty() && Touches(offset, out.size())) return std::nullopt;
    return ReadThrough(offset, out);
  }

 private:
  std::vector<ImageRange> unrescued_;  // in order, apart

  bool Touches(std::uint64_t offset, std::size_t length) const {
    // The first range that ends after `offset`.
    const auto after = std::upper_bound(
        unrescued_.begin(), unrescued_.end(), offset, [](std::uint64_t at, const ImageRange& r) {
          return at < r.offset + r.length;  // lengths were checked not to wrap
        });
    // The distance is 0 when the range began at or before `offset`. With a range of 512 bytes at
    // 1024, a read at 512 passes with 512 bytes and fails with 513, and one at 1536 finds that
    // range already ended.
    return after != unrescued_.end() && after->offset - std::min(after->offset, offset) < length;
  }
};

}  // namespace

std::unique_ptr<ImageSource> WithUnrescuedRanges(std::unique_ptr<ImageSource> source,
                                                 std::vector<ImageRange> unrescued,
                                                 std::uint64_t first, std::uint64_t end) {
  if (!source) return source;
  std::vector<ImageRange> all;
  all.reserve(unrescued.size() + 2);
  if (first != 0) all.push_back({0, first});
  for (const ImageRange& range : unrescued) {
    // An empty range would still end after an earlier offset, and Touches would then fail a read
    // that merely spans it.
    if (range.length == 0) continue;
    if (!all.empty() && all.back().offset + all.back().length == range.offset)
      all.back().length += range.length;
    else
      all.push_back(range);
  }
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // The tail stops at 2^64 - 1, so its offset plus length does not wrap in Touches.
  if (end < top) {
    if (!all.empty() && all.back().offset + all.back().length == end)
      all.back().length += top - end;
    else
      all.push_back({end, top - end});
  }
  return std::make_unique<UnrescuedImage>(std::move(source), std::move(all));
}

MapfileOpening WithMapfile(std::unique_ptr<ImageSource> source, const std::string& path) {
  MapfileOpening opening;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    opening.error = fmt::format("the mapfile {} cannot be opened", path);
    return opening;
  }
  // One byte over the limit, so that ParseMapfile sees an oversized file as too large instead of
  // taking a cut one for whole.
  std::string text(kMapfileMaxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the fail and end bits, which is expected here, so only the
  // bad bit counts as an error and gcount gives the length.
  if (in.bad()) {
    opening.error = fmt::format("the mapfile {} cannot be read", path);
    return opening;
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  const ParsedMapfile parsed = ParseMapfile(text);
  if (!parsed.error.empty()) {
    opening.error = parsed.errorLine != 0
                        ? fmt::format("the mapfile {} is refused: line {}: {}", path,
                                      parsed.errorLine, parsed.error)
                        : fmt::format("the mapfile {} is refused: {}", path, parsed.error);
    return opening;
  }
  opening.source =
      WithUnrescuedRanges(std::move(source), parsed.unrescued, parsed.first, parsed.end);
  return opening;
}

}  // namespace refsdig::host

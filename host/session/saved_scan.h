// A complete search kept in a host file, so that the commands that read an
// image need not scan it again: on a failing disk every pass costs sectors.
// The file names the image it was made from (its size and the SHA-256 of
// its first and last MiB), and ends with the SHA-256 of all the bytes
// before it, so that neither another image nor a cut or changed file is
// ever taken for it. The file is a host file and read as hostile.
//
// The form, every value little-endian: "rdSS", a 32-bit version, the
// image's size, the two 32-byte digests, the image's path as given (for
// messages only); then the outcome: the sector-size note, whether the
// listing may lack items, the failed reads, the notes, the warnings, the
// damage tally kind by kind, and the partitions with their fields, their
// items and their versions; then the 32-byte digest. Texts are a 32-bit
// length and their bytes, lists a 64-bit count and their elements, and a
// count is refused when the bytes left cannot hold that many.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "host/image/image_source.h"
#include "host/session/search_outcome.h"

namespace refsdig::host {

// What names an image: its size and the digests of its first and last MiB
// (all of it, twice, when it is smaller).
struct ImageStamp {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> first{};
  std::array<std::uint8_t, 32> last{};
  bool operator==(const ImageStamp&) const = default;
};
constexpr std::size_t kStampedBytes = std::size_t{1} << 20;

// The stamp of `image`; none, with why in `problem`, when its first or last
// MiB cannot be read.
std::optional<ImageStamp> StampImage(ImageSource& image, std::string& problem);

// Empty when `actual` is the image `saved` names; else what differs, as a
// clause after the image's name ("has 8 MiB, and the scan was saved from
// one of 16 MiB").
std::string StampDifference(const ImageStamp& saved, const ImageStamp& actual);

struct SavedScan {
  ImageStamp stamp;
  std::string imagePath;  // as given when it was saved, hostile
  SearchOutcome outcome;
};

constexpr std::uint32_t kSavedScanVersion = 2;
constexpr std::size_t kSavedScanDigestBytes = 32;

// The saved form of a complete search of the whole image with trees (and
// versions, when kept); an interrupted outcome is the caller's to refuse.
std::string SaveScan(const ImageStamp& stamp, const std::string& imagePath,
                     const SearchOutcome& outcome);

// The scan `saved` holds; none, with why in `problem` ("is not a saved
// scan", "is damaged or cut short: ..."), unless the bytes are one whole
// form to their end whose digest matches.
std::optional<SavedScan> LoadScan(std::span<const std::uint8_t> saved, std::string& problem);

// The scan saved in the regular file at `path`, read whole; none, with why
// in `problem`, when it cannot be read or is refused as LoadScan refuses.
std::optional<SavedScan> ReadScanFile(const std::string& path, std::string& problem);
// Writes `saved` to `path` through a file beside it renamed over it at the
// end, so that a run cut short leaves no half a scan under the name; false,
// with why in `problem`, when that fails.
bool WriteScanFile(const std::string& path, const std::string& saved, std::string& problem);

}  // namespace refsdig::host

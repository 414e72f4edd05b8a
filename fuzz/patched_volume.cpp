/*
 * Turns one fuzz input into the host's choices and a patched device. ReadChoices decodes the
 * leading kChoiceBytes; PatchedVolume takes the rest as patches, each a block, an offset and a
 * length followed by the new bytes, and writes them into the image. It keeps the bytes they
 * replace, which its destructor puts back.
 */
#include "fuzz/patched_volume.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace refsdig::fuzz {
namespace {

constexpr std::uint32_t kMaxSectorsPerFeed = 4096;
constexpr std::uint8_t kReFSDevice = 0x01;
constexpr std::uint8_t kAssembleTwice = 0x02;
constexpr std::uint8_t kResetBetweenSearches = 0x04;
constexpr std::uint8_t kSecondSearch = 0x08;
constexpr std::uint8_t kRefuseRoots = 0x10;
constexpr std::uint8_t kDestroyRecordsAtOnce = 0x10;  // in the second byte
constexpr std::uint8_t kStopShift = 5;  // bits 5-7: n, stop after 2^(n+1) reports; 0 never

std::uint16_t Le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

HostChoices ReadChoices(std::span<const std::uint8_t> input) {
  // Bytes that a short input lacks count as zero.
  std::uint8_t raw[kChoiceBytes] = {};
  std::copy_n(input.begin(), std::min(input.size(), kChoiceBytes), raw);
  HostChoices choices;
  // Twelve bits give 0 to 4095, and adding 1 keeps the feed above zero: {6, 0x10} gives 7, since
  // the 0x10 is a separate flag.
  choices.sectorsPerFeed = (raw[0] | (raw[1] & 0x0F) << 8) % kMaxSectorsPerFeed + 1;
  choices.reFSDevice = raw[2] & kReFSDevice;
  choices.assembleTwice = raw[2] & kAssembleTwice;
  choices.resetBetweenSearches = raw[2] & kResetBetweenSearches;
  choices.secondSearch = raw[2] & kSecondSearch;
  choices.refuseRoots = raw[2] & kRefuseRoots;
  const unsigned stop = raw[2] >> kStopShift;
  // A third byte of 0x3B gives stop 1, so 4 reports; stop 7 would give 256, capped at 255 to fit
  // the byte.
  choices.stopAfterReports =
      stop == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, 1u << (stop + 1)));
  choices.destroyRecordsAtOnce = raw[1] & kDestroyRecordsAtOnce;
  choices.refusals = raw[3];
  return choices;
}

// The file is read once, on the first call, so the environment variable must be set before that.
std::vector<std::uint8_t>& SeedVolume() {
  static std::vector<std::uint8_t> volume = [] {
    const char* path = std::getenv("REFSDIG_FUZZ_SEED_VOLUME");
    if (!path) path = REFSDIG_FUZZ_SEED_VOLUME;
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
    if (bytes.empty() || bytes.size() % kBlockBytes != 0) {
      std::fprintf(stderr, "the seed volume %s is missing or not whole blocks\n", path);
      std::exit(1);
    }
    return bytes;
  }();
  return volume;
}

PatchedVolume::PatchedVolume(std::span<const std::uint8_t> input, std::uint32_t sectorsPerFeed,
                             std::uint32_t fileSystemType)
    : image_(SeedVolume()) {
  FileSystemType = fileSystemType;
  const std::size_t blocks = image_.size() / kBlockBytes;
  std::size_t at = std::min(input.size(), kChoiceBytes);
  while (input.size() - at >= kPatchHeaderBytes) {
    const std::size_t block = Le16(input, at) % blocks;
    const std::size_t offset = Le16(input, at + 2) % kBlockBytes;
    std::size_t length = Le16(input, at + 4);
    at += kPatchHeaderBytes;
    // A patch ends at its block's end or the input's: 50 bytes asked for 10 before the block's end
    // become 10, and the next header follows those 10.
    length = std::min({length, kBlockBytes - offset, input.size() - at});
    if (length == 0) continue;
    const std::size_t to = block * kBlockBytes + offset;
    undo_.push_back(
        {to, std::vector<std::uint8_t>(image_.begin() + to, image_.begin() + to + length)});
    std::memcpy(image_.data() + to, input.data() + at, length);
    at += length;
  }
  const std::uint64_t volumeSectors = image_.size() / kSectorSize;
  const std::uint64_t feed = std::max<std::uint32_t>(1, sectorsPerFeed);
  // Rounds up to whole feeds: 1000 sectors in feeds of 7 become 143 feeds, or 1001 sectors.
  sectors_ = (volumeSectors + feed - 1) / feed * feed;
}

PatchedVolume::~PatchedVolume() {
  // Last patch first: patches may overlap.
  for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo)
    std::memcpy(image_.data() + undo->at, undo->bytes.data(), undo->bytes.size());
}

std::int32_t PatchedVolume::ReadSectors(void* destination, std::uint64_t first,
                                        std::uint64_t count) {
  if (count == 0) return 1;
  // Comparing with what is left avoids overflow in first + count; a read past the end fails whole.
  if (first >= sectors_ || count > sectors_ - first) return 0;
  auto* out = static_cast<std::uint8_t*>(destination);
  const std::uint64_t stored = image_.size() / kSectorSize;
  // With 1000 sectors stored and 1001 in sectors_, reading 7 from 994 copies 6 and zeroes the
  // last.
  const std::uint64_t inImage = first < stored ? std::min(count, stored - first) : 0;
  if (inImage) std::memcpy(out, image_.data() + first * kSectorSize, inImage * kSectorSize);
  std::memset(out + inImage * kSectorSize, 0, (count - inImage) * kSectorSize);
  return 1;
}

}  // namespace refsdig::fuzz

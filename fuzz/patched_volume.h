// The device both search targets read: a small volume written by the image
// writer, with the input's patches over it. A whole image as input would
// spend the fuzzer's mutations on the hundreds of KiB before the metadata;
// patches put every mutation into the blocks the searches decode.
//
// An input is four bytes of host choices, then patches, each a six-byte
// header (block, offset, length: 16-bit little-endian) and `length` bytes
// written at `offset` of 16 KiB block `block` of the volume. The block is
// taken modulo the volume's blocks; a patch is cut at the end of its block
// and at the end of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "refsdig/sector_device.h"

namespace refsdig::fuzz {

constexpr std::size_t kBlockBytes = 16 * 1024;
constexpr std::size_t kChoiceBytes = 4;
constexpr std::size_t kPatchHeaderBytes = 6;

// What the host does besides searching, from the input's first bytes.
struct HostChoices {
  std::uint32_t sectorsPerFeed = 1;  // 1 to 4096
  bool reFSDevice = false;           // the device is marked as one ReFS volume
  bool assembleTwice = false;
  bool resetBetweenSearches = false;
  bool secondSearch = false;
  bool refuseRoots = false;
  bool destroyRecordsAtOnce = false;  // after each search, not at the end
  std::uint8_t stopAfterReports = 0;  // 0: never stops
  std::uint8_t refusals = 0;          // node k is refused when bit k % 8 is set
};

HostChoices ReadChoices(std::span<const std::uint8_t> input);

// The seed volume: loaded once per process from the file the build wrote
// (REFSDIG_FUZZ_SEED_VOLUME overrides its place); the process ends with a
// message when it cannot be read.
// A patched volume changes it for its lifetime and puts it back after.
std::vector<std::uint8_t>& SeedVolume();

class PatchedVolume final : public ISectorDevice {
 public:
  static constexpr std::uint32_t kSectorSize = 512;

  // The seed volume with the patches of `input` (after the host choices),
  // `sectorsPerFeed` deciding how far the reported size is rounded up, as a
  // host shows a device in whole ranges; sectors past the volume read as
  // zeros.
  PatchedVolume(std::span<const std::uint8_t> input, std::uint32_t sectorsPerFeed,
                std::uint32_t fileSystemType);
  ~PatchedVolume();
  PatchedVolume(const PatchedVolume&) = delete;
  PatchedVolume& operator=(const PatchedVolume&) = delete;

  std::int32_t ReadSectors(void* destination, std::uint64_t first, std::uint64_t count) override;
  std::int64_t GetSectorCount() override { return static_cast<std::int64_t>(sectors_); }
  std::uint32_t GetSectorSize() override { return kSectorSize; }

 private:
  struct Undo {
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  };
  // The seed is patched in place and put back on destruction, so an input
  // costs what it changes, not a copy of the volume.
  std::vector<std::uint8_t>& image_;
  std::vector<Undo> undo_;
  std::uint64_t sectors_ = 0;
};

}  // namespace refsdig::fuzz

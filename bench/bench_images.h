// What the benchmarks share: images made by refsdig-mkimage in a process of
// its own (so its memory is not counted here), a device over them, and the
// process's peak resident memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "refsdig/sector_device.h"

namespace refsdig::bench {

// The bench preset image with `files` files (made once, then reused).
// Empty on failure.
std::filesystem::path BenchImage(std::uint64_t files, std::uint64_t diskBytes = 0);

// The first sector of the image's first volume.
std::uint64_t FirstVolumeSector(const std::filesystem::path& image, std::uint32_t sectorSize);

// The image from `firstSector` on, as a host opens a partition.
class ImageDevice final : public ISectorDevice {
 public:
  ImageDevice(const std::filesystem::path& image, std::uint32_t sectorSize,
              std::uint64_t firstSector = 0);
  ~ImageDevice();
  ImageDevice(const ImageDevice&) = delete;
  ImageDevice& operator=(const ImageDevice&) = delete;
  [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }
  std::int32_t ReadSectors(void* destination, std::uint64_t first, std::uint64_t count) override;
  std::int64_t GetSectorCount() override { return static_cast<std::int64_t>(sectors_); }
  std::uint32_t GetSectorSize() override { return sectorSize_; }

 private:
  int fd_ = -1;
  std::uint32_t sectorSize_;
  std::uint64_t firstSector_;
  std::uint64_t sectors_ = 0;
};

// Peak resident memory of this process so far, in bytes.
std::uint64_t PeakResidentBytes();

}  // namespace refsdig::bench

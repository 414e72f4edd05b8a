// A sector device over an image file, or over a window of it starting at a
// volume's first sector, as hosts open partitions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "refsdig/sector_device.h"

namespace refsdig::test {

class FileDevice final : public ISectorDevice {
 public:
  // `firstSector` and `sectorCount` (0: to the end) in `sectorSize` units.
  FileDevice(const std::filesystem::path& image, std::uint32_t sectorSize,
             std::uint64_t firstSector = 0, std::uint64_t sectorCount = 0,
             std::uint32_t fileSystemType = 0);
  ~FileDevice();
  FileDevice(const FileDevice&) = delete;
  FileDevice& operator=(const FileDevice&) = delete;

  [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }

  // Sectors past the end of the file are refused, as a real device does.
  std::int32_t ReadSectors(void* destination, std::uint64_t first, std::uint64_t count) override;
  std::int64_t GetSectorCount() override { return static_cast<std::int64_t>(sectorCount_); }
  std::uint32_t GetSectorSize() override { return sectorSize_; }

  // Reads from the failing sector on are refused.
  void FailFrom(std::uint64_t sector) { failFrom_ = sector; }
  [[nodiscard]] std::uint64_t ReadCount() const { return reads_; }
  [[nodiscard]] std::uint64_t OutOfRangeReads() const { return outOfRange_; }

 private:
  int fd_ = -1;
  std::uint32_t sectorSize_;
  std::uint64_t firstSector_;
  std::uint64_t sectorCount_ = 0;
  std::uint64_t failFrom_ = UINT64_MAX;
  std::uint64_t reads_ = 0;
  std::uint64_t outOfRange_ = 0;
};

}  // namespace refsdig::test

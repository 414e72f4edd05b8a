/*
 * Creates or reuses benchmark images on disk and reads them by sector. A path from BenchImage goes
 * to FirstVolumeSector, whose result can then be the start of an ImageDevice, so that sector 0 of
 * the device is the volume's first. Peak memory is measured separately, for the calling process
 * alone.
 */
#include "bench/bench_images.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace refsdig::bench {

std::filesystem::path BenchImage(std::uint64_t files, std::uint64_t diskBytes) {
  const std::filesystem::path folder = REFSDIG_BENCH_IMAGES;
  std::filesystem::create_directories(folder);
  const std::filesystem::path image =
      folder / ("bench_" + std::to_string(files) + "_" + std::to_string(diskBytes) + ".img");
  if (std::filesystem::exists(image)) return image;
  std::string command =
      std::string("'") + REFSDIG_MKIMAGE + "' --preset bench --files " + std::to_string(files);
  // Zero leaves the size to the tool's preset; the file name then ends in "_0".
  if (diskBytes) command += " --size " + std::to_string(diskBytes);
  command += " '" + image.string() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return image;
}

std::uint64_t FirstVolumeSector(const std::filesystem::path& image, std::uint32_t sectorSize) {
  // The manifest of a large image is larger than the search's own memory:
  // look for the boot sector instead of reading it.
  constexpr std::uint64_t kSearchedSectors = 1 << 16;
  constexpr char kName[] = "ReFS";
  ImageDevice device(image, sectorSize);
  std::vector<char> sector(sectorSize);
  for (std::uint64_t s = 0; s < kSearchedSectors; ++s) {
    if (!device.ReadSectors(sector.data(), s, 1)) break;
    if (std::memcmp(sector.data() + 3, kName, 4) == 0) return s;
  }
  // Also the result when the image cannot be opened, since the first read then fails.
  return 0;
}

ImageDevice::ImageDevice(const std::filesystem::path& image, std::uint32_t sectorSize,
                         std::uint64_t firstSector)
    : sectorSize_(sectorSize), firstSector_(firstSector) {
  fd_ = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
    const std::uint64_t all = static_cast<std::uint64_t>(st.st_size) / sectorSize;
    // A 10,240-byte file has 20 sectors of 512; starting at 4 leaves 16. A failed open leaves 0,
    // so ReadSectors refuses before using the descriptor.
    sectors_ = all > firstSector ? all - firstSector : 0;
  }
}

ImageDevice::~ImageDevice() {
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t ImageDevice::ReadSectors(void* destination, std::uint64_t first, std::uint64_t count) {
  if (count == 0) return 1;
  // Subtracting avoids the overflow that first + count could have.
  if (first >= sectors_ || count > sectors_ - first) return 0;
  const std::uint64_t bytes = count * sectorSize_;
  const ssize_t got =
      ::pread(fd_, destination, bytes, static_cast<off_t>((firstSector_ + first) * sectorSize_));
  return got == static_cast<ssize_t>(bytes) ? 1 : 0;
}

std::uint64_t PeakResidentBytes() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace refsdig::bench

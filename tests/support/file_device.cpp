/*
 * Serves sector reads from a window of an image file, with the window's first sector as sector 0.
 * The constructor sizes the window from the file, and ReadSectors checks a request against it
 * before turning it into a file offset. When opening fails the sector count stays 0, so a read of
 * one sector or more is refused.
 */
#include "tests/support/file_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

namespace refsdig::test {

FileDevice::FileDevice(const std::filesystem::path& image, std::uint32_t sectorSize,
                       std::uint64_t firstSector, std::uint64_t sectorCount,
                       std::uint32_t fileSystemType)
    : sectorSize_(sectorSize), firstSector_(firstSector) {
  FileSystemType = fileSystemType;
  fd_ = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || sectorSize == 0) return;
  const std::uint64_t fileSectors = static_cast<std::uint64_t>(st.st_size) / sectorSize;
  const std::uint64_t available = fileSectors > firstSector ? fileSectors - firstSector : 0;
  // In a file of 100 sectors, firstSector 40 leaves 60 available, so a sectorCount of 0 or 80
  // gives 60.
  sectorCount_ = sectorCount == 0 || sectorCount > available ? available : sectorCount;
}

FileDevice::~FileDevice() {
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t FileDevice::ReadSectors(void* destination, std::uint64_t first, std::uint64_t count) {
  ++reads_;
  if (count == 0) return 1;
  // Comparing with the difference keeps first + count from wrapping round and passing the check.
  if (first >= sectorCount_ || count > sectorCount_ - first) {
    ++outOfRange_;
    return 0;
  }
  // A read may end just before the failing sector: with failFrom_ at 10, sectors 8 and 9 are read,
  // while 9 and 10 together are refused.
  if (first + count > failFrom_) return 0;
  auto* out = static_cast<char*>(destination);
  std::uint64_t left = count * sectorSize_;
  off_t at = static_cast<off_t>((firstSector_ + first) * sectorSize_);
  while (left > 0) {
    // pread may give fewer bytes than asked, hence the loop; a refusal midway leaves the
    // destination partly filled.
    const ssize_t got = ::pread(fd_, out, left, at);
    if (got <= 0) return 0;
    out += got;
    at += got;
    left -= static_cast<std::uint64_t>(got);
  }
  return 1;
}

}  // namespace refsdig::test

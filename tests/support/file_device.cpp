#include "tests/support/file_device.h"

#include <fcntl.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace refsdig::test {
namespace {

#if defined(_WIN32)
// The C runtime on Windows opens files as text unless told otherwise, and
// has no positioned read; the device is used by one thread at a time.
constexpr int kOpenFlags = O_RDONLY | O_BINARY;
long long ReadAt(int fd, char* out, std::uint64_t count, long long at) {
  if (::_lseeki64(fd, at, SEEK_SET) != at) return -1;
  const unsigned chunk = count > (1u << 30) ? (1u << 30) : static_cast<unsigned>(count);
  return ::_read(fd, out, chunk);
}
int Close(int fd) { return ::_close(fd); }
#else
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC;
long long ReadAt(int fd, char* out, std::uint64_t count, long long at) {
  return ::pread(fd, out, count, static_cast<off_t>(at));
}
int Close(int fd) { return ::close(fd); }
#endif

}  // namespace

FileDevice::FileDevice(const std::filesystem::path& image, std::uint32_t sectorSize,
                       std::uint64_t firstSector, std::uint64_t sectorCount,
                       std::uint32_t fileSystemType)
    : sectorSize_(sectorSize), firstSector_(firstSector) {
  FileSystemType = fileSystemType;
  fd_ = ::open(image.string().c_str(), kOpenFlags);
  std::error_code error;
  const std::uintmax_t bytes = std::filesystem::file_size(image, error);
  if (fd_ < 0 || error || sectorSize == 0) return;
  const std::uint64_t fileSectors = bytes / sectorSize;
  const std::uint64_t available = fileSectors > firstSector ? fileSectors - firstSector : 0;
  sectorCount_ = sectorCount == 0 || sectorCount > available ? available : sectorCount;
}

FileDevice::~FileDevice() {
  if (fd_ >= 0) Close(fd_);
}

std::int32_t FileDevice::ReadSectors(void* destination, std::uint64_t first, std::uint64_t count) {
  ++reads_;
  if (count == 0) return 1;
  if (first >= sectorCount_ || count > sectorCount_ - first) {
    ++outOfRange_;
    return 0;
  }
  if (first + count > failFrom_) return 0;
  auto* out = static_cast<char*>(destination);
  std::uint64_t left = count * sectorSize_;
  auto at = static_cast<long long>((firstSector_ + first) * sectorSize_);
  while (left > 0) {
    const long long got = ReadAt(fd_, out, left, at);
    if (got <= 0) return 0;
    out += got;
    at += got;
    left -= static_cast<std::uint64_t>(got);
  }
  return 1;
}

}  // namespace refsdig::test

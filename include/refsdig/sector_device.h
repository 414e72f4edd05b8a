// The host's disk, partition or image, read by whole sectors. The library
// never creates, copies or destroys one.
#pragma once

#include <cstdint>

namespace refsdig {

class ISectorDevice {
 public:
  virtual void Reserved0() {}  // never called by the library

  // Non-zero when `count` sectors from `first` are now at `destination`.
  // A count of 0 must succeed without reading.
  virtual std::int32_t ReadSectors(void* destination, std::uint64_t first, std::uint64_t count) = 0;
  virtual std::int64_t GetSectorCount() = 0;
  virtual std::uint32_t GetSectorSize() = 0;

  std::uint64_t HostValue = 0;  // the host's own; the library never reads it
  // 10: the device shows one ReFS volume from its first sector.
  std::uint32_t FileSystemType = 0;

 protected:
  ~ISectorDevice() = default;  // hosts destroy their own devices
};

constexpr std::uint32_t kFileSystemTypeReFS = 10;
constexpr std::uint32_t kFileSystemTypeUnknown = 11;

}  // namespace refsdig

// A small ReFS 3.x volume written for tests and the fuzz targets: 1 MiB of
// 4 KiB clusters in 512-byte sectors, containers of 16 clusters (so that
// the tables that need translation lie past the identity-mapped start, and
// container 2 after container 3 on the volume), a superblock and its copy,
// two checkpoints (the newer second), the container table and its copy, an
// object table and the root directory's page (a file and a directory in
// it), every checksum holding.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace refsdig::test::v3image {

using Image = std::vector<std::uint8_t>;

constexpr std::uint32_t kCluster = 4096;
constexpr std::uint64_t kVolumeClusters = 256;
constexpr std::uint64_t kPerContainer = 16;  // containers 0 and 1: virtual 0 to 63
constexpr std::uint64_t kCheckpointOld = 34, kCheckpointNew = 35;
constexpr std::uint64_t kContainerTable = 40, kContainerTableCopy = 44;
// Container 2 lies after container 3 on the volume.
constexpr std::uint64_t kObjectsVirtual = 64 + 4, kObjectsPhysical = 160 + 4;  // container 2
constexpr std::uint64_t kRootVirtual = 96 + 8, kRootPhysical = 128 + 8;        // container 3
constexpr std::uint64_t kBackupSuperblock = kVolumeClusters - 2;
// The root directory's rows besides its own: the file "a" (this size and
// these times, attributes 0x20) and the directory "d", object 0x500.
constexpr std::uint64_t kFileSize = 5;
constexpr std::uint64_t kFileTimes[4] = {1001, 1002, 1003, 1004};
constexpr std::size_t kFileRecordBytes = 96;
constexpr std::size_t kLinkBytes = 72;

template <class T>
inline void Put(Image& image, std::size_t at, T value) {
  std::memcpy(image.data() + at, &value, sizeof value);
}
inline std::size_t ClusterAt(std::uint64_t cluster) { return cluster * kCluster; }

Image WrittenV3Volume();

}  // namespace refsdig::test::v3image

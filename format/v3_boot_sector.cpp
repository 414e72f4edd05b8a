/*
 * Checks a 512-byte boot sector field by field and, once every rule holds, derives the volume's
 * geometry from it. Parse runs RuleBrokenBy on the incoming bytes and keeps a copy of them in
 * refused_, from which BrokenRule later works out the broken rule again. Only an accepted sector
 * reaches sector_, layout_ and geometry_; a refused one leaves these as an earlier Parse set them,
 * with valid_ at 0. The stored checksum takes no part in acceptance.
 */
#include "format/v3_boot_sector.h"

#include <algorithm>
#include <bit>
#include <span>

#include "platform/windows_api.h"

namespace refsdig {
namespace {

constexpr char kFileSystemName[] = "ReFS";
constexpr char kStructureSignature[] = "FSRS";
constexpr std::uint16_t kStructureLength = 512;
constexpr std::uint32_t kSmallestSector = 512;
constexpr std::uint32_t kLargestSector = 4096;

// Compares four bytes without regard to case, so "refs" passes for "ReFS". Bytes that end before
// the tag does count as no match.
bool HasTag(ByteView bytes, std::size_t at, const char (&tag)[5]) {
  std::array<std::uint8_t, 4> got{};
  if (!bytes.CopyTo(at, got)) return false;
  return platform::_strnicmp(reinterpret_cast<const char*>(got.data()), tag, got.size()) == 0;
}

FieldRefusal Refused(const char* field, std::size_t at, std::uint64_t found, const char* expected) {
  return {CReFSV3BootSector::kStructure, field, expected, found, at};
}

}  // namespace

// The first broken rule is the one reported, and the order matters: the size test lets each later
// Read be dereferenced, and the cluster size must hold before anything is divided by it.
FieldRefusal CReFSV3BootSector::RuleBrokenBy(ByteView bytes) {
  if (bytes.size() < kSize) return Refused("extent", 0, bytes.size(), "all of its 512 bytes read");
  if (!HasTag(bytes, kNameAt, kFileSystemName))
    return Refused("file system name", kNameAt, *bytes.Read<std::uint32_t>(kNameAt),
                   "\"ReFS\", in any case");
  if (!HasTag(bytes, kSignatureAt, kStructureSignature))
    return Refused("signature", kSignatureAt, *bytes.Read<std::uint32_t>(kSignatureAt),
                   "\"FSRS\", in any case");
  const auto length = *bytes.Read<std::uint16_t>(kLengthAt);
  if (length != kStructureLength) return Refused("length", kLengthAt, length, "512");
  const auto major = *bytes.Read<std::uint8_t>(kMajorVersionAt);
  if (major != kMajorVersion) return Refused("major version", kMajorVersionAt, major, "3");
  const auto minor = *bytes.Read<std::uint8_t>(kMinorVersionAt);
  if (!FindV3Layout({major, minor}))
    return Refused("minor version", kMinorVersionAt, minor, "1 to 14, the versions read");
  const auto sectorBytes = *bytes.Read<std::uint32_t>(kBytesPerSectorAt);
  if (sectorBytes < kSmallestSector || sectorBytes > kLargestSector ||
      !std::has_single_bit(sectorBytes))
    return Refused("bytes per sector", kBytesPerSectorAt, sectorBytes, "512, 1024, 2048 or 4096");
  const auto sectorsPerCluster = *bytes.Read<std::uint32_t>(kSectorsPerClusterAt);
  // In 64 bits: a product that wraps must not pass for a cluster size.
  const std::uint64_t clusterBytes = std::uint64_t{sectorBytes} * sectorsPerCluster;
  // Sectors of 512 bytes with 8 per cluster give 4096 and pass. Zero sectors per cluster gives 0,
  // which is refused here, so the divisions below never divide by zero.
  if (V3ClustersPerPage(clusterBytes) == 0)
    return Refused("sectors per cluster", kSectorsPerClusterAt, sectorsPerCluster,
                   "clusters of 4 KiB or 64 KiB with the bytes per sector");
  const auto sectors = *bytes.Read<std::uint64_t>(kVolumeSectorsAt);
  if (sectors / sectorsPerCluster == 0)
    return Refused("volume sectors", kVolumeSectorsAt, sectors, "at least one cluster");
  const auto containerBytes = *bytes.Read<std::uint64_t>(kContainerBytesAt);
  // The translation selects a container by a shift and a cluster inside it
  // by a mask: the count of clusters must be a power of two, and a
  // container at least a metadata page.
  const std::uint64_t clusters = containerBytes / clusterBytes;
  // A 64 MiB container of 4 KiB clusters gives 16,384, a single bit, and passes. A container size
  // of zero leaves no remainder but has no bit set, so it is refused too.
  if (containerBytes % clusterBytes != 0 || !std::has_single_bit(clusters) ||
      clusters < V3ClustersPerPage(clusterBytes) || clusters > (std::uint64_t{1} << 32))
    return Refused("container size", kContainerBytesAt, containerBytes,
                   "a power-of-two count of clusters, at most 2^32");
  return {};
}

FieldRefusal CReFSV3BootSector::BrokenRule() const { return RuleBrokenBy(refused_); }

std::int32_t CReFSV3BootSector::Parse(ByteView bytes) {
  valid_ = 0;
  HoldBytes(bytes, kSize);
  if (RuleBrokenBy(bytes).IsRefusal()) {
    refused_ = {};
    // The array was cleared first, so a sector shorter than 512 bytes is followed by zeros, not by
    // bytes of an earlier one.
    bytes.CopyTo(0,
                 std::span<std::uint8_t>(refused_.data(), std::min(bytes.size(), refused_.size())));
    return 0;
  }
  CopyStructure(bytes, sector_);
  // BrokenRule reads refused_, so it must hold the accepted sector as well, or the refusal of an
  // earlier Parse would still be reported.
  refused_ = sector_;
  // Not null here, as RuleBrokenBy has found the same version. Layout() dereferences this pointer,
  // so it may be called only after a Parse that succeeded.
  layout_ = FindV3Layout(Version());
  // 32 bits are enough now: the rules have held the product to 4 KiB or 64 KiB.
  const std::uint32_t clusterBytes = BytesPerSector() * SectorsPerCluster();
  geometry_.clusterBytes = clusterBytes;
  geometry_.clustersPerPage = V3ClustersPerPage(clusterBytes);
  // Rounds down: sectors that do not fill a last cluster are not counted.
  geometry_.volumeClusters = VolumeSectors() / SectorsPerCluster();
  geometry_.clustersPerContainer = ContainerBytes() / clusterBytes;
  valid_ = 1;
  return 1;
}

std::array<std::uint8_t, CReFSV3BootSector::kGuidSize> CReFSV3BootSector::Guid() const {
  std::array<std::uint8_t, kGuidSize> guid{};
  ByteView(sector_).CopyTo(kGuidAt, guid);
  return guid;
}

std::uint16_t CReFSV3BootSector::ComputedChecksum() const {
  std::uint16_t sum = 0;
  const std::uint16_t length = FieldAt<std::uint16_t, kLengthAt>(sector_);
  // The jump code is not part of the sum (the published description of
  // the file-system recognition checksum starts after it).
  for (std::size_t i = kNameAt; i < length && i < sector_.size(); ++i) {
    if (i == kChecksumAt || i == kChecksumAt + 1) continue;
    // Rotates right by one, then adds, modulo 2^16: a sum of 0x0001 and a byte of 0x10 give 0x8000
    // + 0 + 0x10 = 0x8010.
    sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + sector_[i]);
  }
  return sum;
}

}  // namespace refsdig

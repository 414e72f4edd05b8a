#include "format/boot_sector.h"

#include <memory>
#include <new>

#include "platform/windows_api.h"

namespace refsdig {
namespace {

constexpr char kFileSystemName[] = "ReFS";
constexpr char kStructureSignature[] = "FSRS";
constexpr std::uint16_t kStructureLength = 512;

bool HasTag(ByteView bytes, std::size_t at, const char (&tag)[5]) {
  std::array<std::uint8_t, 4> got{};
  if (!bytes.CopyTo(at, got)) return false;
  return platform::_strnicmp(reinterpret_cast<const char*>(got.data()), tag, got.size()) == 0;
}

}  // namespace

bool CReFSDBR::IsReFSBootSector(ByteView bytes) {
  if (bytes.size() < kSize) return false;
  const auto bytesPerSector = *bytes.Read<std::uint32_t>(kBytesPerSectorAt);
  const auto sectorsPerCluster = *bytes.Read<std::uint32_t>(kSectorsPerClusterAt);
  const auto length = *bytes.Read<std::uint16_t>(kLengthAt);
  // The product is taken modulo 2^32 on purpose: that is how volumes are
  // told apart, and only 64 KiB clusters pass.
  const std::uint32_t clusterBytes = bytesPerSector * sectorsPerCluster;
  return HasTag(bytes, kNameAt, kFileSystemName) && bytesPerSector != 0 &&
         bytesPerSector % kSectorUnit == 0 && HasTag(bytes, kSignatureAt, kStructureSignature) &&
         length == kStructureLength && clusterBytes == kClusterSize;
}

std::int32_t CReFSDBR::Parse(ByteView bytes) {
  // A parser used again must not stay valid with the sector it saw before.
  valid_ = 0;
  if (!IsReFSBootSector(bytes)) return 0;
  CopyStructure(bytes, sector_);
  sectorsPerBlock_ = SectorsPerBlockFor(BytesPerSector());
  valid_ = 1;
  return 1;
}

std::int32_t ReadBootSector(ISectorDevice* device, std::int64_t sectorCount, CReFSDBR& parser) {
  if (!device || sectorCount < 2 || device->GetSectorCount() <= 0) return 0;
  const std::uint32_t sectorSize = device->GetSectorSize();
  // A smaller sector could not hold the 512 bytes the check reads.
  if (sectorSize < CReFSDBR::kSize) return 0;
  std::unique_ptr<std::uint8_t[]> sector(new (std::nothrow) std::uint8_t[sectorSize]);
  if (!sector) return 0;
  if (device->ReadSectors(sector.get(), 0, 1) == 0) return 0;
  return parser.Parse(ByteView(sector.get(), sectorSize)) != 0 ? 1 : 0;
}

}  // namespace refsdig

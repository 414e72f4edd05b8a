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

// A tag as a refusal shows it: its four bytes, the first lowest.
std::uint64_t TagValue(ByteView bytes, std::size_t at) {
  return bytes.Read<std::uint32_t>(at).value_or(0);
}

}  // namespace

FieldRefusal CReFSDBR::BootSectorRefusal(ByteView bytes) {
  const auto refusal = [](const char* field, std::size_t at, std::uint64_t found,
                          const char* expected) {
    return FieldRefusal{kStructure, field, expected, found, at};
  };
  if (bytes.size() < kSize) return refusal("extent", 0, bytes.size(), "all of its 512 bytes read");
  const auto bytesPerSector = *bytes.Read<std::uint32_t>(kBytesPerSectorAt);
  const auto sectorsPerCluster = *bytes.Read<std::uint32_t>(kSectorsPerClusterAt);
  const auto length = *bytes.Read<std::uint16_t>(kLengthAt);
  // The product is taken modulo 2^32 on purpose: that is how volumes are
  // told apart, and only 64 KiB clusters pass.
  const std::uint32_t clusterBytes = bytesPerSector * sectorsPerCluster;
  if (!HasTag(bytes, kNameAt, kFileSystemName))
    return refusal("file system name", kNameAt, TagValue(bytes, kNameAt), "\"ReFS\", in any case");
  if (bytesPerSector == 0 || bytesPerSector % kSectorUnit != 0)
    return refusal("bytes per sector", kBytesPerSectorAt, bytesPerSector,
                   "a non-zero multiple of 512");
  if (!HasTag(bytes, kSignatureAt, kStructureSignature))
    return refusal("signature", kSignatureAt, TagValue(bytes, kSignatureAt),
                   "\"FSRS\", in any case");
  if (length != kStructureLength) return refusal("length", kLengthAt, length, "512");
  if (clusterBytes != kClusterSize)
    return refusal("sectors per cluster", kSectorsPerClusterAt, sectorsPerCluster,
                   "64 KiB clusters with the bytes per sector");
  return {};
}

bool CReFSDBR::IsReFSBootSector(ByteView bytes) { return !BootSectorRefusal(bytes).IsRefusal(); }

std::int32_t CReFSDBR::Parse(ByteView bytes) {
  // A parser used again must not stay valid with the sector it saw before.
  valid_ = 0;
  HoldBytes(bytes, GetSize());
  if (!IsReFSBootSector(bytes)) {
    bytes.CopyTo(0, refused_);
    return 0;
  }
  CopyStructure(bytes, sector_);
  sectorsPerBlock_ = SectorsPerBlockFor(BytesPerSector());
  valid_ = 1;
  return 1;
}

std::int32_t ReadBootSector(ISectorDevice* device, std::int64_t sectorCount, CReFSDBR& parser) {
  // Whatever ends the read early leaves the parser refused as a sector
  // with none of its bytes.
  const auto unread = [&parser] { return parser.Parse(ByteView()); };
  if (!device || sectorCount < 2 || device->GetSectorCount() <= 0) return unread();
  const std::uint32_t sectorSize = device->GetSectorSize();
  // A smaller sector could not hold the 512 bytes the check reads.
  if (sectorSize < CReFSDBR::kSize) return unread();
  std::unique_ptr<std::uint8_t[]> sector(new (std::nothrow) std::uint8_t[sectorSize]);
  if (!sector) return unread();
  if (device->ReadSectors(sector.get(), 0, 1) == 0) return unread();
  return parser.Parse(ByteView(sector.get(), sectorSize)) != 0 ? 1 : 0;
}

}  // namespace refsdig

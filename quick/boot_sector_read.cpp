#include "quick/boot_sector_read.h"

#include <memory>
#include <new>

#include "format/boot_sector.h"

namespace refsdig {
namespace {

// A volume keeps a copy of its boot sector in its last sector. When the
// first cannot be read or checked, the copy is read there: on a device
// that shows the volume to its end, the last sector, taken only when it
// states a volume that ends with it.
bool ReadBackupBootSector(ISectorDevice& device, CReFSDBR& parser) {
  const std::int64_t count = device.GetSectorCount();
  const std::uint32_t sectorSize = device.GetSectorSize();
  if (count < 2 || sectorSize < CReFSDBR::kSize) return false;
  const std::unique_ptr<std::uint8_t[]> sector(new (std::nothrow) std::uint8_t[sectorSize]);
  if (!sector) return false;
  const auto last = static_cast<std::uint64_t>(count - 1);
  if (device.ReadSectors(sector.get(), last, 1) == 0) return false;
  CReFSDBR copy;
  if (copy.Parse(ByteView(sector.get(), sectorSize)) == 0 || copy.VolumeSectors() != count ||
      copy.BytesPerSector() != sectorSize)
    return false;
  parser = copy;
  return true;
}

}  // namespace

bool ReadVolumeBootSector(ISectorDevice& device, DamageSink& damage, CReFSDBR& bootSector) {
  if (ReadBootSector(&device, device.GetSectorCount(), bootSector)) return true;
  damage.Refused(DamageKind::BootSector, 0, bootSector.Why());
  return ReadBackupBootSector(device, bootSector);
}

}  // namespace refsdig

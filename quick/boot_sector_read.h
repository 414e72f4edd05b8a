// The boot sector a quick search or a point lookup starts from. A unit of
// its own, so that a host linking the static library for the lookup does
// not take in the quick search's factory with it.
#pragma once

#include "interface/damage_counts.h"
#include "refsdig/sector_device.h"

namespace refsdig {

class CReFSDBR;

// The boot sector of the volume the device shows from its first sector, or
// the copy in its last sector when the first is refused (told to
// `damage`); false when neither checks.
bool ReadVolumeBootSector(ISectorDevice& device, DamageSink& damage, CReFSDBR& bootSector);

}  // namespace refsdig

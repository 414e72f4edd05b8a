// What a written volume holds, read back from its plan and allocation as the
// manifest states it.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/manifest.h"
#include "tools/volume_allocation.h"
#include "tools/volume_plan.h"

namespace refsdig::mkimage {

ManifestVolume VolumeManifest(const VolumePlan& plan, const VolumeAllocation& allocation,
                              const std::vector<std::uint64_t>& noise_blocks);

}  // namespace refsdig::mkimage

// The metadata blocks of a volume encoded and written: extent blocks, table
// nodes, stale copies and checkpoints in allocation order, so that every
// reference carries the checksum of a block already encoded, then the
// superblock and the boot sectors.
#pragma once

#include "tools/content_stream.h"
#include "tools/image_file.h"
#include "tools/volume_allocation.h"
#include "tools/volume_plan.h"

namespace refsdig::mkimage {

// Sets the checksums in the plan as it goes. Draws the volume's serial
// number, the superblock's GUID and any random damage from `random`.
void WriteMetadata(VolumePlan& plan, const VolumeAllocation& allocation, SeededRandom& random,
                   ImageFile& image);

}  // namespace refsdig::mkimage

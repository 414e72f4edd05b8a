// Writes one 3.x volume of a disk description: containers mapped out of
// order, so that every page and extent address needs translating; pages
// checksummed with CRC-64, superblock and checkpoints with CRC-32C; each
// directory's table in one page or in leaves under one branch page; small
// files' data in their records, the others' in extents of clusters. It has
// its own encoders and no plan shared with the 1.x writer, whose features
// (deleted items, histories, damage, noise, deeper tables) it does not
// offer: a description asking for them is refused.
#pragma once

#include "tools/description.h"
#include "tools/image_file.h"
#include "tools/manifest.h"
#include "tools/volume_plan.h"

namespace refsdig::mkimage {

// Files up to this size keep their data in their record.
inline constexpr std::uint64_t kV3ResidentLimit = 1024;

ManifestVolume WriteV3Volume(const VolumeDescription& volume, const DiskPlace& place,
                             ImageFile& image);

}  // namespace refsdig::mkimage

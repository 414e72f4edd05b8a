// Writes one volume of a disk description into the image and reports what it
// wrote: plan, allocate, write the data, encode the metadata, scatter noise.
// Used by WriteImage; a description it cannot honour raises DescriptionError.
#pragma once

#include "tools/description.h"
#include "tools/image_file.h"
#include "tools/manifest.h"
#include "tools/volume_plan.h"

namespace refsdig::mkimage {

ManifestVolume WriteVolume(const VolumeDescription& volume, const DiskPlace& place,
                           ImageFile& image);

}  // namespace refsdig::mkimage

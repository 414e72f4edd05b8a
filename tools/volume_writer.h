// Writes one volume of a disk description into the image and reports what it
// wrote. Used by WriteImage; a description it cannot honour raises SpecError.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "tools/image_file.h"
#include "tools/image_writer.h"

namespace refsdig::mkimage {

struct SpecError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a volume needs to know of the disk around it.
struct DiskPlace {
  std::uint32_t sector_size = 512;
  std::uint64_t sector_count = 0;
  bool allow_metadata_in_tail = false;
  std::uint64_t seed = 1;
  std::uint32_t volume_index = 0;
};

// Bytes per sector the volume uses, and its first and past-the-end bytes on the disk.
std::uint32_t VolumeBytesPerSector(const VolumeSpec& spec, const DiskPlace& place);
std::uint64_t VolumeStartByte(const VolumeSpec& spec, const DiskPlace& place);
std::uint64_t VolumeEndByte(const VolumeSpec& spec, const DiskPlace& place);

ManifestVolume WriteVolume(const VolumeSpec& spec, const DiskPlace& place, ImageFile& image);

}  // namespace refsdig::mkimage

// What the first sectors at an offset look like when they hold no ReFS boot
// sector: a partition table, another file system's boot sector or
// superblock, zeros or nothing known. Only signatures are read, for the
// message that tells the user where they pointed the tool.
#pragma once

#include <cstdint>
#include <string>

#include "host/image/image_source.h"

namespace refsdig::host {

// "an MBR partition table", "a GPT partition table", "an NTFS boot sector",
// "a FAT boot sector", "an exFAT boot sector", "an ext2/3/4 file system",
// "only zeros", "nothing this tool knows", or "nothing: the image ends
// there".
std::string DescribeSectorsAt(ImageSource& image, std::uint64_t byteOffset);

}  // namespace refsdig::host

// Seeds of the v3_format target, written here rather than cut from real
// volumes: a 3.x boot sector, superblock, checkpoints of each root-list form
// and table pages of the container and object tables, each with its choice
// byte first and, where a structure carries one, a checksum that holds.
#pragma once

#include <filesystem>

namespace refsdig::fuzz {

void WriteV3Seeds(const std::filesystem::path& folder);
// Seeds of the v3_volume target: patches over the written 3.x volume.
void WriteV3VolumeSeeds(const std::filesystem::path& folder);

}  // namespace refsdig::fuzz

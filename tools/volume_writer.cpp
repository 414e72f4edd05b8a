#include "tools/volume_writer.h"

#include <algorithm>
#include <array>
#include <vector>

#include "tools/content_stream.h"
#include "tools/file_data.h"
#include "tools/metadata_blocks.h"
#include "tools/v3_volume_writer.h"
#include "tools/volume_allocation.h"
#include "tools/volume_manifest.h"

namespace refsdig::mkimage {

using namespace layout;

namespace {

// Fills free blocks, drawn at random, with random bytes or with blocks whose
// headers a reader accepts; returns them in ascending order. Such a header
// names a block nearer the volume's start than the one it lies in, as data
// that merely begins like a header does: a header that names its own place
// in a volume belongs to a metadata block of that volume, and one whose
// table is then garbage is damage, which a disk with nothing but noise in
// its free space does not have.
std::vector<std::uint64_t> WriteNoiseBlocks(const VolumePlan& plan, IntervalSet& used,
                                            SeededRandom& random, ImageFile& image) {
  const VolumeDescription& volume = plan.description;
  std::vector<std::uint64_t> placed_blocks;
  if (volume.noise_blocks == 0) return placed_blocks;
  std::vector<std::uint8_t> block(kBlockSize);
  const std::uint64_t span = plan.geometry.usable_end - kFirstFreeBlock;
  std::uint64_t placed = 0;
  for (std::uint64_t attempt = 0;
       placed < volume.noise_blocks && attempt < 64ull * volume.noise_blocks + 4096; ++attempt) {
    const std::uint64_t b = kFirstFreeBlock + random.Below(span);
    if (used.Overlaps(b, b + 1)) continue;
    const bool plausible = volume.noise_kind == NoiseKind::kPlausibleBlocks;
    // The first free block has no number below it that a reader would take.
    if (plausible && b == kFirstFreeBlock) continue;
    if (plausible && plan.geometry.BlockByte(b) >= plan.geometry.tail_byte &&
        !plan.place.allow_metadata_in_tail)
      continue;
    used.Insert(b, b + 1);
    for (std::size_t i = 0; i < block.size(); i += 8) Put<std::uint64_t>(block, i, random.Next());
    if (plausible) {
      static constexpr std::array<std::uint64_t, 6> kIds = {
          kObjectIdRootDirectory, kFirstDirectoryObjectId, 0x520, 0x530,
          kObjectIdObjectTable,   kObjectIdCheckpoint};
      const std::uint64_t id = kIds[random.Below(kIds.size())];
      // Drawn from the position, not the volume's generator, so the noise
      // lies where and holds what it did before its headers moved.
      const std::uint64_t named = kFirstFreeBlock + Mix64(b) % (b - kFirstFreeBlock);
      PutBlockHeader(block, named, random.Below(kNewestGeneration), id);
    }
    image.Write(plan.geometry.BlockByte(b), block);
    placed_blocks.push_back(b);
    ++placed;
  }
  if (placed < volume.noise_blocks)
    throw DescriptionError("no room for the noise blocks asked for");
  std::sort(placed_blocks.begin(), placed_blocks.end());
  return placed_blocks;
}

}  // namespace

ManifestVolume WriteVolume(const VolumeDescription& volume, const DiskPlace& place,
                           ImageFile& image) {
  if (volume.major_version >= 3 && !volume.v1_layout) return WriteV3Volume(volume, place, image);
  if (volume.cluster_bytes != 0 && volume.cluster_bytes != kClusterBytes)
    throw DescriptionError("1.x clusters are 64 KiB");
  // One generator for every seeded choice of the volume, drawn in this order:
  // default times, the serial number, random damage, noise.
  SeededRandom random(Mix64(place.seed ^ Mix64(place.volume_index + 1)));
  VolumePlan plan(volume, place);
  PlanVolume(plan, random);
  VolumeAllocation allocation = AllocateVolume(plan);
  WriteFileData(plan, image);
  WriteMetadata(plan, allocation, random, image);
  const std::vector<std::uint64_t> noise = WriteNoiseBlocks(plan, allocation.used, random, image);
  image.Flush();
  return VolumeManifest(plan, allocation, noise);
}

}  // namespace refsdig::mkimage

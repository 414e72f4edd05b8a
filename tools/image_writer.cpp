/*
 * Turns a disk description into an image file and the manifest of what went into it. Places and
 * sizes are checked first, in bytes, and the disk's own size is worked out from them when none is
 * given. Then the file is created, and the partition table, the volumes and the noise regions are
 * written in that order. Errors travel as exceptions up to WriteImage, which turns them into a
 * message; a flag set on creation tells it whether there is a file to remove.
 */
#include "tools/image_writer.h"

#include <algorithm>
#include <array>

#include "tools/content_stream.h"
#include "tools/image_file.h"
#include "tools/mbr_gpt_writer.h"
#include "tools/ondisk_layout.h"
#include "tools/volume_writer.h"

namespace refsdig::mkimage {

namespace {

using namespace layout;

// Far beyond any disk a test needs, and small enough that no sum of sizes
// below it can wrap.
constexpr std::uint64_t kMaxDiskBytes = std::uint64_t{1} << 50;

// Half-open, in bytes from the start of the disk, so ranges that merely touch do not overlap;
// `what` names the range in error messages.
struct ByteRange {
  std::uint64_t start, end;
  std::string what;
};

void WriteNoiseRegion(const NoiseRegion& region, std::uint32_t sector_size, std::uint64_t seed,
                      ImageFile& image) {
  SeededRandom random(Mix64(seed ^ Mix64(region.first_sector) ^ 0x6E6F697365ull));
  const std::uint64_t start = region.first_sector * sector_size;
  const std::uint64_t bytes = region.sector_count * sector_size;
  std::vector<std::uint8_t> chunk;
  for (std::uint64_t at = 0; at < bytes;) {
    // A region need not be a whole number of blocks: 40 sectors of 512 bytes are 20480 bytes,
    // written as one chunk of 16384 and one of 4096.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, bytes - at));
    chunk.assign(take, 0);
    for (std::size_t i = 0; i + 8 <= take; i += 8) Put<std::uint64_t>(chunk, i, random.Next());
    if (region.kind == NoiseKind::kPlausibleBlocks && take >= kBlockHeaderSize) {
      // A header a reader accepts, naming a block of some volume that is not there.
      static constexpr std::array<std::uint64_t, 4> kIds = {
          kObjectIdRootDirectory, kFirstDirectoryObjectId, 0x530, kObjectIdObjectTable};
      PutBlockHeader(chunk, kFirstFreeBlock + random.Below(1u << 20), random.Below(16),
                     kIds[random.Below(kIds.size())]);
    }
    image.Write(start + at, chunk);
    at += take;
  }
}

Manifest Write(const DiskDescription& disk, const std::filesystem::path& path, bool& created) {
  const std::uint32_t ss = disk.sector_size;
  if (ss < kMinSectorBytes || ss % kMinSectorBytes != 0 || ss > kBlockSize)
    throw DescriptionError("disk sector size must be a multiple of 512 up to 16384");
  if (disk.volumes.empty() && disk.noise.empty()) throw DescriptionError("the disk has no volume");

  // Kept in the description's order, because index i must go on naming disk.volumes[i] below; the
  // overlap test sorts a copy.
  std::vector<ByteRange> volumes;
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < disk.volumes.size(); ++i) {
    const DiskPlace place{.sector_size = ss};
    const VolumeDescription& v = disk.volumes[i];
    const std::uint32_t bps = VolumeBytesPerSector(v, place);
    if (bps == 0 || bps % kMinSectorBytes != 0)
      throw DescriptionError("bad bytes per sector in volume " + std::to_string(i));
    // Dividing the limit instead of multiplying the counts keeps the test itself from wrapping. It
    // has to follow the check of bps, which would otherwise be a division by zero.
    if (v.first_sector > kMaxDiskBytes / ss || v.sector_count > kMaxDiskBytes / bps)
      throw DescriptionError("volume " + std::to_string(i) +
                             " lies beyond any disk this tool writes");
    volumes.push_back(
        {VolumeStartByte(v, place), VolumeEndByte(v, place), "volume " + std::to_string(i)});
    end = std::max(end, volumes.back().end);
  }
  std::vector<ByteRange> sorted = volumes;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  // With the ranges sorted by start, comparing neighbours is enough: if each one starts at or
  // after the end of the one before it, none can reach back further.
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].start < sorted[i - 1].end)
      throw DescriptionError(sorted[i - 1].what + " and " + sorted[i].what + " overlap");
  for (const NoiseRegion& n : disk.noise) {
    if (n.first_sector > kMaxDiskBytes / ss || n.sector_count > kMaxDiskBytes / ss)
      throw DescriptionError("a noise region lies beyond any disk this tool writes");
    const ByteRange r{n.first_sector * ss, (n.first_sector + n.sector_count) * ss, "noise"};
    for (const ByteRange& v : volumes)
      if (r.start < v.end && v.start < r.end)
        throw DescriptionError("a noise region overlaps " + v.what);
    end = std::max(end, r.end);
  }
  if (disk.sector_count > kMaxDiskBytes / ss)
    throw DescriptionError("the disk is larger than this tool writes");
  const TableSectors table = PartitionTableSectors(disk.partition_table, ss);
  // A sector count of 0 asks for the smallest disk that fits. With 512-byte sectors and a GPT, an
  // end at byte 1048576 gives 2048 sectors plus a tail of 33, so 2081.
  const std::uint64_t sectors =
      disk.sector_count != 0 ? disk.sector_count : (end + ss - 1) / ss + table.tail;
  if (sectors * ss < end) throw DescriptionError("the disk is smaller than its volumes");
  std::vector<PartitionPlace> partitions;
  if (disk.partition_table != PartitionTable::kNone) {
    // Also keeps `sectors - table.tail` below from wrapping.
    if (sectors < table.head + table.tail + 1)
      throw DescriptionError("the disk is too small for its partition table");
    for (std::size_t i = 0; i < disk.volumes.size(); ++i) {
      // A volume's sectors may be smaller than the disk's, while a partition entry counts disk
      // sectors: a span of 6144 bytes on 4096-byte sectors leaves 2048 over and is refused.
      if ((volumes[i].end - volumes[i].start) % ss != 0)
        throw DescriptionError(volumes[i].what +
                               " does not end on a disk sector, as a partition must");
      partitions.push_back(
          {volumes[i].start / ss, (volumes[i].end - volumes[i].start) / ss, disk.volumes[i].label});
    }
    for (const NoiseRegion& n : disk.noise)
      if (n.first_sector < table.head || n.first_sector + n.sector_count > sectors - table.tail)
        throw DescriptionError("a noise region overlaps the partition table");
  }

  Manifest manifest;
  manifest.sector_size = ss;
  manifest.disk_bytes = sectors * ss;
  ImageFile image(path, manifest.disk_bytes);
  // Handed back by reference because a return value is lost when a later step throws. The checks
  // above leave it false, so a file already at the path survives a description they refuse.
  created = true;
  manifest.partition_table =
      WritePartitionTable(disk.partition_table, partitions, ss, sectors, disk.seed, image);
  for (std::size_t i = 0; i < disk.volumes.size(); ++i) {
    const DiskPlace place{.sector_size = ss,
                          .sector_count = sectors,
                          .allow_metadata_in_tail = disk.allow_metadata_in_tail,
                          .seed = disk.seed,
                          .volume_index = static_cast<std::uint32_t>(i)};
    try {
      manifest.volumes.push_back(WriteVolume(disk.volumes[i], place, image));
    } catch (const DescriptionError& e) {
      throw DescriptionError("volume " + std::to_string(i) + ": " + e.what());
    }
  }
  for (const NoiseRegion& n : disk.noise) {
    WriteNoiseRegion(n, ss, disk.seed, image);
    manifest.noise.push_back(
        {n.first_sector, n.sector_count, n.kind == NoiseKind::kRandomBytes ? "random" : "blocks"});
  }
  // Gathered writes must reach the file before it is cut, since a buffer written afterwards could
  // lengthen it again.
  image.Flush();
  manifest.image_bytes = manifest.disk_bytes;
  // A cut at or past the disk's end changes nothing and is not recorded as a truncation.
  if (disk.truncate_to_bytes && *disk.truncate_to_bytes < manifest.disk_bytes) {
    image.Truncate(*disk.truncate_to_bytes);
    manifest.image_bytes = *disk.truncate_to_bytes;
    manifest.truncated = true;
  }
  return manifest;
}

}  // namespace

WriteOutcome WriteImage(const DiskDescription& disk, const std::filesystem::path& image,
                        bool write_manifest_json) {
  WriteOutcome out;
  bool created = false;
  try {
    Manifest manifest = Write(disk, image, created);
    if (write_manifest_json && !WriteManifestJson(manifest, ManifestPathFor(image), &out.error))
      return out;
    // Set only after everything else succeeded, since a manifest that is present is what marks
    // success.
    out.manifest = std::move(manifest);
  } catch (const std::bad_alloc&) {
    out.error = "out of memory";
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  // A half-written image would pass for a good one; leave none behind.
  if (!out.manifest && created) {
    std::error_code ignored;
    std::filesystem::remove(image, ignored);
  }
  return out;
}

}  // namespace refsdig::mkimage

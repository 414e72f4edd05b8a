/*
 * Builds a small ReFS 3.x volume in one zero-filled byte vector, with helpers that write fields in
 * place at fixed offsets. Pages are written from the bottom of the tree up, because a parent holds
 * checksums of the pages below it: the root directory first, then the object table, then the
 * checkpoints, whose own checksums are taken last. A change to a page therefore has to come before
 * any checksum that covers it. Put writes without growing the image, so each offset must lie
 * inside it.
 */
#include "tests/support/v3_volume_image.h"

#include "format/crc32c.h"
#include "format/crc64_nvme.h"

namespace refsdig::test::v3image {
namespace {

// `self` is the cluster number by which references name the page: the virtual one for pages in
// containers 2 and 3, the same as `physical` elsewhere. A page of one cluster fills one slot at 32
// and leaves the next three zero. Four slots end at 64, short of the table id at 72.
void PageHeader(Image& image, std::uint64_t physical, const char* signature, std::uint64_t self,
                std::uint32_t clusters, std::uint64_t tableId) {
  const std::size_t at = ClusterAt(physical);
  std::memcpy(image.data() + at, signature, 4);
  for (std::uint32_t i = 0; i < clusters; ++i) Put<std::uint64_t>(image, at + 32 + 8 * i, self + i);
  Put<std::uint64_t>(image, at + 72, tableId);
}

// Fills a 48-byte reference except for its checksum at 40, which SelfChecksum or PageChecksum
// adds. The type goes with the checksum's length: 4 bytes of CRC32C for type 1, 8 bytes of CRC64
// for type 2. The four clusters are numbered in a row, so a page of one cluster needs the last
// three cleared afterwards.
void Reference(Image& image, std::size_t at, std::uint64_t cluster, std::uint8_t type) {
  for (std::uint32_t i = 0; i < 4; ++i) Put<std::uint64_t>(image, at + 8 * i, cluster + i);
  Put<std::uint8_t>(image, at + 34, type);
  Put<std::uint8_t>(image, at + 35, 8);
  Put<std::uint16_t>(image, at + 36, type == 1 ? 4 : 8);
}

// CRC32C of one cluster with its 48-byte self-reference at `selfAt` zeroed.
void SelfChecksum(Image& image, std::uint64_t physical, std::size_t selfAt) {
  // The zeroing is done on a copy, so the reference in the image stays as written. The zeroed
  // bytes include the checksum itself, which lets a caller repeat this after changing other fields
  // of the cluster.
  Image cluster(image.begin() + static_cast<std::ptrdiff_t>(ClusterAt(physical)),
                image.begin() + static_cast<std::ptrdiff_t>(ClusterAt(physical) + kCluster));
  std::memset(cluster.data() + selfAt, 0, 48);
  Put<std::uint32_t>(image, ClusterAt(physical) + selfAt + 40,
                     ComputeCrc32c(ByteView(cluster.data(), cluster.size())));
}

// A leaf of rows with 16-byte keys; `inValue`: the key is the value's start.
void LeafRows(Image& image, std::uint64_t physical,
              const std::vector<std::pair<Image, Image>>& rows, bool inValue) {
  // Row and index offsets count from the node at 0x58, not from the page's start. The 8 stored at
  // 0x50 is the distance from there to the node.
  const std::size_t node = ClusterAt(physical) + 0x58;
  Put<std::uint32_t>(image, ClusterAt(physical) + 0x50, 8);
  std::size_t at = 40;
  // The index ends exactly where the 16 KiB page ends: for three rows it starts at 16384 - 88 - 12
  // = 16284 from the node. Rows grow towards it from 40, and the caller keeps them short enough
  // not to reach it.
  const std::uint32_t indexStart = 16'384 - 0x58 - 4 * static_cast<std::uint32_t>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [key, value] = rows[i];
    // With `inValue` the value starts at 16, where the key does, and the key argument supplies
    // only its size. Otherwise the value follows the key: the file row's 6-byte key puts its
    // 96-byte value at 22 and makes the row 118 bytes long.
    const std::uint16_t valueAt = inValue ? 16 : static_cast<std::uint16_t>(16 + key.size());
    const std::uint32_t length = valueAt + static_cast<std::uint32_t>(value.size());
    Put<std::uint32_t>(image, node + indexStart + 4 * i, static_cast<std::uint32_t>(at));
    Put<std::uint32_t>(image, node + at, length);
    Put<std::uint16_t>(image, node + at + 4, 16);
    Put<std::uint16_t>(image, node + at + 6, static_cast<std::uint16_t>(key.size()));
    Put<std::uint16_t>(image, node + at + 10, valueAt);
    Put<std::uint16_t>(image, node + at + 12, static_cast<std::uint16_t>(value.size()));
    if (!inValue) std::memcpy(image.data() + node + at + 16, key.data(), key.size());
    std::memcpy(image.data() + node + at + valueAt, value.data(), value.size());
    at += length;
  }
  // The header is written after the rows because it needs `at`, by now the end of the last row.
  // The index end at 32 is exclusive.
  Put<std::uint32_t>(image, node, 40);
  Put<std::uint32_t>(image, node + 4, static_cast<std::uint32_t>(at));
  Put<std::uint32_t>(image, node + 16, indexStart);
  Put<std::uint32_t>(image, node + 20, static_cast<std::uint32_t>(rows.size()));
  Put<std::uint32_t>(image, node + 32, indexStart + 4 * static_cast<std::uint32_t>(rows.size()));
}

// The first 16 bytes double as the row's key, since these rows are written with `inValue`. `first`
// is the physical cluster at which the container starts.
Image ContainerRow(std::uint64_t id, std::uint64_t first) {
  Image value(160);
  Put<std::uint64_t>(value, 0, id);
  Put<std::uint64_t>(value, 8, 0x100000000);
  Put<std::uint64_t>(value, 0x90, first);
  Put<std::uint64_t>(value, 0x98, kPerContainer);
  return value;
}

// The two checkpoint numbers at 0xC0 take 16 bytes, so the self-reference follows at 0xD0.
// SelfChecksum comes last because it covers all the other fields of the cluster.
void Superblock(Image& image, std::uint64_t physical) {
  PageHeader(image, physical, "SUPB", physical, 1, 0);
  const std::size_t at = ClusterAt(physical);
  Put<std::uint32_t>(image, at + 0x70, 0xC0);
  Put<std::uint32_t>(image, at + 0x74, 2);
  Put<std::uint32_t>(image, at + 0x78, 0xD0);
  Put<std::uint32_t>(image, at + 0x7C, 48);
  Put<std::uint64_t>(image, at + 0xC0, kCheckpointOld);
  Put<std::uint64_t>(image, at + 0xC8, kCheckpointNew);
  Reference(image, at + 0xD0, physical, 1);
  for (std::uint32_t i = 1; i < 4; ++i) Put<std::uint64_t>(image, at + 0xD0 + 8 * i, 0);
  SelfChecksum(image, physical, 0xD0);
}

// The 13 references start at 0x100 and take 48 bytes each, which puts the self-reference at 0x100
// + 13 * 48 = 0x370. Their checksums are left to WrittenV3Volume, which then has to take the self
// checksum again.
void Checkpoint(Image& image, std::uint64_t physical, std::uint64_t clock) {
  PageHeader(image, physical, "CHKP", physical, 1, 0);
  const std::size_t at = ClusterAt(physical);
  Put<std::uint16_t>(image, at + 0x54, 3);
  Put<std::uint16_t>(image, at + 0x56, 14);
  Put<std::uint64_t>(image, at + 0x60, clock);
  Put<std::uint32_t>(image, at + 0x90, 13);
  Put<std::uint32_t>(image, at + 0x94, 0xA0);
  std::size_t root = 0x100;
  for (std::uint32_t i = 0; i < 13; ++i, root += 48) {
    Put<std::uint32_t>(image, at + 0xA0 + 4 * i, static_cast<std::uint32_t>(root));
    // Roots 0, 7 and 8 lead to pages of this image; the other ten name cluster 50, where nothing
    // is written.
    const std::uint64_t cluster = i == 0   ? kObjectsVirtual
                                  : i == 7 ? kContainerTable
                                  : i == 8 ? kContainerTableCopy
                                           : 50;
    Reference(image, at + root, cluster, 2);
  }
  Put<std::uint32_t>(image, at + 0x58, static_cast<std::uint32_t>(root));
  Put<std::uint32_t>(image, at + 0x5C, 48);
  Reference(image, at + root, physical, 1);
  for (std::uint32_t i = 1; i < 4; ++i) Put<std::uint64_t>(image, at + root + 8 * i, 0);
  SelfChecksum(image, physical, root);
}

// The CRC64 of the page at `physical`, into the reference at `at`.
void PageChecksum(Image& image, std::uint64_t physical, std::size_t at) {
  // `at` counts from the start of the image, not of a page. The sum covers all four clusters, so
  // the page must be final.
  Put<std::uint64_t>(image, at + 40,
                     ComputeCrc64Nvme(ByteView(image.data() + ClusterAt(physical), 16'384)));
}

}  // namespace

Image WrittenV3Volume() {
  Image image(kVolumeClusters * kCluster, 0);
  std::memcpy(image.data() + 3, "ReFS", 4);
  std::memcpy(image.data() + 16, "FSRS", 4);
  Put<std::uint16_t>(image, 20, 512);
  Put<std::uint64_t>(image, 24, kVolumeClusters * 8);
  Put<std::uint32_t>(image, 32, 512);
  Put<std::uint32_t>(image, 36, 8);
  Put<std::uint8_t>(image, 40, 3);
  Put<std::uint8_t>(image, 41, 14);
  Put<std::uint64_t>(image, 56, 0xABCDEF0123456789);
  Put<std::uint64_t>(image, 64, kPerContainer * kCluster);
  std::uint16_t sum = 0;
  // Rotates the 16-bit sum right by one and adds the next byte, skipping the two bytes that hold
  // the sum. From "ReFS" it goes 0x52, 0x8E, 0x8D, then 0x8099, as the odd 0x8D moves its low bit
  // to the top. Boot sector fields must be set before this.
  for (std::size_t i = 3; i < 512; ++i)
    if (i != 22 && i != 23)
      sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + image[i]);
  Put<std::uint16_t>(image, 22, sum);

  Superblock(image, 30);
  Superblock(image, kBackupSuperblock);
  // The root directory: container 3, its own record, a file "a" and a link
  // to object 0x500 as a directory "d" (its object row names cluster 0, no
  // table page).
  PageHeader(image, kRootPhysical, "MSB+", kRootVirtual, 4, 0x600);
  Image fileKey = {0x30, 0, 1, 0, 'a', 0}, fileValue(kFileRecordBytes, 0);
  Image linkKey = {0x30, 0, 2, 0, 'd', 0}, linkValue(kLinkBytes, 0);
  for (std::size_t i = 0; i < 4; ++i) {
    Put<std::uint64_t>(fileValue, 40 + 8 * i, kFileTimes[i]);
    Put<std::uint64_t>(linkValue, 16 + 8 * i, kFileTimes[i] + 10);
  }
  Put<std::uint32_t>(fileValue, 72, 0x20);
  Put<std::uint64_t>(fileValue, 88, kFileSize);
  Put<std::uint64_t>(linkValue, 8, 0x500);
  Put<std::uint32_t>(linkValue, 64, 0x10000010);
  LeafRows(image, kRootPhysical,
           {{Image(4, 0x10), Image(8, 0)}, {fileKey, fileValue}, {linkKey, linkValue}}, false);
  // The object table: container 2, rows of 0x500 and 0x600.
  PageHeader(image, kObjectsPhysical, "MSB+", kObjectsVirtual, 4, 0x2);
  Image rootValue(80, 0), volumeValue(80, 0);
  Image rootKey(16, 0), volumeKey(16, 0);
  Put<std::uint64_t>(rootKey, 8, 0x600);
  Put<std::uint64_t>(volumeKey, 8, 0x500);
  LeafRows(image, kObjectsPhysical, {{volumeKey, volumeValue}, {rootKey, rootValue}}, false);
  // The rows' references, written in place: the second row's value.
  const std::size_t node = ClusterAt(kObjectsPhysical) + 0x58;
  // A row takes 16 + 16 + 80 = 112 bytes, so the second starts 152 into the node. Its value lies
  // 32 into the row and the reference 32 into the value, filling it to its end.
  const std::size_t rootRow = node + 40 + 16 + 16 + 80;
  Reference(image, node + 40 + 32 + 32, 90, 2);
  Reference(image, rootRow + 32 + 32, kRootVirtual, 2);
  PageChecksum(image, kRootPhysical, rootRow + 32 + 32);
  // The container table and its copy, in the identity start.
  for (const std::uint64_t table : {kContainerTable, kContainerTableCopy}) {
    PageHeader(image, table, "MSB+", table, 4, table == kContainerTable ? 0xB : 0xC);
    // These rows give the translation: virtual cluster 68 is 4 into container 2, so it lies at 160
    // + 4 = 164.
    LeafRows(image, table, {{Image(16), ContainerRow(2, 160)}, {Image(16), ContainerRow(3, 128)}},
             true);
  }
  Checkpoint(image, kCheckpointOld, 5);
  Checkpoint(image, kCheckpointNew, 7);
  // The checkpoints' roots name the tables' pages with their CRC64.
  for (const std::uint64_t checkpoint : {kCheckpointOld, kCheckpointNew}) {
    // The sums go into roots 0, 7 and 8, which changes the checkpoint, so its own checksum is
    // taken again at the end.
    PageChecksum(image, kObjectsPhysical, ClusterAt(checkpoint) + 0x100);
    PageChecksum(image, kContainerTable, ClusterAt(checkpoint) + 0x100 + 7 * 48);
    PageChecksum(image, kContainerTableCopy, ClusterAt(checkpoint) + 0x100 + 8 * 48);
    Put<std::uint32_t>(image, ClusterAt(checkpoint) + 0x58, 0x100 + 13 * 48);
    SelfChecksum(image, checkpoint, 0x100 + 13 * 48);
  }
  return image;
}

}  // namespace refsdig::test::v3image

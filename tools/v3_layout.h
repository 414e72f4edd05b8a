// The writer's own definition of the 3.x layouts it emits. Like
// ondisk_layout.h for 1.x, nothing here is shared with the library's
// decoders. Each fact names where it comes from: "pages" are the real 3.14
// structures Windows wrote (boot sector, superblock, container, object and
// root directory pages), "3.1 pages" the real 3.1 superblock and checkpoint;
// the readers are refsprogs (its reading code) and libfsrefs (its
// description of the format). What no source settles is marked as the
// writer's choice.
#pragma once

#include <cstddef>
#include <cstdint>

namespace refsdig::mkimage::v3 {

// ---- Geometry ------------------------------------------------------------------
// Clusters are 4 KiB or 64 KiB; a metadata page is 16 KiB, so four clusters
// of 4 KiB or one of 64 KiB (pages; refsprogs).
inline constexpr std::uint32_t kPageBytes = 16 * 1024;
inline constexpr std::uint32_t kSmallCluster = 4096;
inline constexpr std::uint32_t kLargeCluster = 64 * 1024;
// A container is 64 MiB, named in the boot sector (pages; refsprogs assumes
// it).
inline constexpr std::uint64_t kContainerBytes = 64ull << 20;
inline constexpr std::uint64_t kSuperblockCluster = 30;  // pages, both versions

// Virtual cluster V lies in container V >> (log2(clusters per container) + 1),
// at V mod clusters-per-container within it (the 3.14 root directory page:
// virtual 80,384 at physical 14,848; refsprogs). Virtual clusters below four
// containers' worth are the physical ones (refsprogs): the container table
// must lie there, since it is what maps the rest.
constexpr std::uint32_t ContainerShift(std::uint64_t clusters_per_container) {
  std::uint32_t s = 0;
  while ((std::uint64_t{1} << s) < clusters_per_container) ++s;
  return s + 1;
}
inline constexpr std::uint64_t kIdentityContainers = 4;
// The first virtual container the container table maps (its rows' keys
// start at 2: pages).
inline constexpr std::uint64_t kFirstMappedContainer = 2;

// ---- Boot sector (a 1.x boot sector with more fields) -------------------------
inline constexpr std::size_t kBootContainerBytesAt = 0x40;  // u64 (pages)
inline constexpr std::size_t kBootGuidAt = 0x48;            // 16 bytes (pages)
// The real 3.14 boot sector holds 2 at 0x2A (u16) and 0x66 at 0x2C (u32); by
// the reading a checksum selector and flags. Which versions carry
// them is not settled: the writer puts them on 3.14 volumes only.
inline constexpr std::size_t kBootChecksumSelectorAt = 0x2A;
inline constexpr std::uint16_t kBootChecksumSelector = 2;
inline constexpr std::size_t kBootFlagsAt = 0x2C;
inline constexpr std::uint32_t kBootFlags = 0x66;
inline constexpr std::uint8_t kBootFieldsFrom = 14;  // minor version, 3.x

// ---- Page header (80 bytes, every metadata page) -------------------------------
inline constexpr std::uint32_t kPageHeaderSize = 0x50;
inline constexpr std::size_t kPageSignatureAt = 0x00;  // "SUPB", "CHKP", "MSB+" (pages)
inline constexpr std::size_t kPageTwoAt = 0x04;        // u32, 2 on every real page
inline constexpr std::uint32_t kPageTwo = 2;
inline constexpr std::size_t kPageVolumeTagAt = 0x0C;  // u32, the same on a volume's pages
inline constexpr std::size_t kPageClockAt = 0x10;      // u64, allocator clock (libfsrefs)
inline constexpr std::size_t kPageClustersAt = 0x20;   // four u64: the page's own clusters
inline constexpr std::size_t kPageTableIdAt = 0x48;    // u64 (pages; refsprogs)

// ---- Page reference (48 bytes from 3.10 on: pages, both superblocks) -------------
// Before 3.10 a reference takes 0x68 bytes (the 3.1 superblock's and
// checkpoint's self-references, the checkpoint's roots 0x68 apart); its
// first 48 are laid out as later.
inline constexpr std::uint32_t kReferenceSize = 0x30;
inline constexpr std::uint32_t kOldReferenceSize = 0x68;
inline constexpr std::uint8_t kShortReferencesFrom = 10;    // minor version, 3.x
inline constexpr std::size_t kReferenceClustersAt = 0;      // four u64
inline constexpr std::size_t kReferenceTypeAt = 0x22;       // u8: 1 CRC-32C, 2 CRC-64
inline constexpr std::size_t kReferenceCrcOffsetAt = 0x23;  // u8: 8, from +0x20
inline constexpr std::size_t kReferenceCrcLengthAt = 0x24;  // u16: 4 or 8
inline constexpr std::size_t kReferenceCrcAt = 0x28;
inline constexpr std::uint8_t kChecksumCrc32c = 1;
inline constexpr std::uint8_t kChecksumCrc64 = 2;

// ---- Superblock (cluster 30; pages, 3.1 pages) --------------------------------------
inline constexpr std::size_t kSuperGuidAt = 0x50;              // 16 bytes
inline constexpr std::size_t kSuperVersionAt = 0x68;           // u64, 1
inline constexpr std::size_t kSuperCheckpointOffsetAt = 0x70;  // u32
inline constexpr std::size_t kSuperCheckpointCountAt = 0x74;   // u32, 2
inline constexpr std::size_t kSuperSelfOffsetAt = 0x78;        // u32
inline constexpr std::size_t kSuperSelfSizeAt = 0x7C;          // u32
inline constexpr std::uint32_t kSuperCheckpointsAt = 0xC0;     // two u64 clusters
inline constexpr std::uint32_t kSuperSelfAt = 0xD0;

// ---- Checkpoint (3.1 page; refsprogs, libfsrefs) ---------------------------------------
inline constexpr std::size_t kCheckpointMajorAt = 0x54;       // u16
inline constexpr std::size_t kCheckpointMinorAt = 0x56;       // u16
inline constexpr std::size_t kCheckpointSelfOffsetAt = 0x58;  // u32
inline constexpr std::size_t kCheckpointSelfSizeAt = 0x5C;    // u32
inline constexpr std::size_t kCheckpointClockAt = 0x60;       // u64
inline constexpr std::size_t kCheckpointRootCountAt = 0x90;   // u32, 13
// From 3.14 on, the u32 after the count is the offset of the offset list
// (refsprogs); before, the list follows the count (3.1 page). Sources differ
// on whether this began at 3.12 or 3.14; the writer follows refsprogs.
inline constexpr std::size_t kCheckpointRootListAt = 0x94;
inline constexpr std::uint32_t kCheckpointRootCount = 13;
// The roots in checkpoint order (libfsrefs names them); the table ids of
// all but the object and container tables are the writer's choice.
inline constexpr std::uint64_t kCheckpointTableIds[kCheckpointRootCount] = {
    0x2,   // object table
    0x20,  // medium allocator
    0x21,  // container allocator
    0x1,   // schema
    0x3,   // parent-child relations
    0x4,   // copy of the object table
    0x5,   // block reference counts
    0xB,   // container table (pages)
    0xC,   // copy of the container table (refsprogs)
    0x6,   // copy of the schema
    0x7,   // container index
    0x8,   // integrity state
    0x9,   // small allocator
};
inline constexpr std::uint64_t kObjectTableId = 0x2;
inline constexpr std::uint64_t kContainerTableId = 0xB;
inline constexpr std::uint64_t kContainerCopyId = 0xC;

// ---- Tables: table header, node header (40 bytes), entries -------------------------
// The page's table header: a u32 distance to the node header, 8 on a page
// with no root data (the container page).
inline constexpr std::uint32_t kShortTableHeader = 8;
inline constexpr std::uint32_t kNodeHeaderSize = 0x28;  // pages
inline constexpr std::size_t kNodeUsedEndAt = 4;
inline constexpr std::size_t kNodeFreeAt = 8;
inline constexpr std::size_t kNodeKindAt = 12;  // u8 level, u8 flags (2: root)
inline constexpr std::size_t kNodeIndexStartAt = 16;
inline constexpr std::size_t kNodeIndexCountAt = 20;
inline constexpr std::size_t kNodeIndexEndAt = 32;  // one past the last element (pages)
inline constexpr std::uint32_t kNodeFlagsRoot = 0x200;
inline constexpr std::uint32_t kNodeFlagsRootBranch = 0x301;  // as in 1.x
// An element is a u16 node-relative offset; Windows sets the high half to
// 0xFFFF (pages; libfsrefs).
inline constexpr std::uint32_t kElementHigh = 0xFFFF0000u;
inline constexpr std::uint32_t kEntryHeaderSize = 16;  // as in 1.x (pages)

// ---- Rows of the system tables (pages) --------------------------------------------------
// Object table: key u64 0, u64 object id; value 32 bytes, then the page
// reference of the object's table.
inline constexpr std::uint32_t kObjectKeySize = 16;
inline constexpr std::uint32_t kObjectValuePrefix = 0x20;
// Container table: key u64 container, u32 0, u32 1; value 160 bytes, its
// last 16 the first physical cluster and the cluster count.
inline constexpr std::uint32_t kContainerKeySize = 16;
inline constexpr std::uint32_t kContainerValueSize = 160;
inline constexpr std::uint64_t kContainerRowsPerLeaf = 80;  // fewer than a page holds

// ---- Directory tables (refsprogs) -------------------------------------------------------
inline constexpr std::uint64_t kVolumeTableId = 0x500;  // as in 1.x
inline constexpr std::uint64_t kRootDirectoryId = 0x600;
inline constexpr std::uint64_t kFirstDirectoryId = 0x701;
inline constexpr std::uint16_t kNameKey = 0x30;
inline constexpr std::uint16_t kNameFile = 1, kNameDirectory = 2;
inline constexpr std::uint32_t kOwnRecordKey = 0x10;  // the directory's own row (pages)
// A file record: 0xA8 bytes of header (its length at 0, pages), then an
// embedded node of attribute rows.
inline constexpr std::uint32_t kRecordHeaderSize = 0xA8;
inline constexpr std::size_t kRecordTimesAt = 40;       // four u64 FILETIMEs (pages)
inline constexpr std::size_t kRecordAttributesAt = 72;  // u32
inline constexpr std::size_t kRecordSizeAt = 88;        // u64
inline constexpr std::size_t kRecordAllocatedAt = 96;   // u64
// A directory link: u64 0, u64 object id, four times, allocated, size,
// attributes.
inline constexpr std::uint32_t kLinkValueSize = 72;
inline constexpr std::size_t kLinkObjectIdAt = 8;
inline constexpr std::size_t kLinkTimesAt = 16;
inline constexpr std::size_t kLinkAttributesAt = 64;
// A link's attributes carry this flag beside 0x10 (refsprogs takes an entry
// for a directory only by it).
inline constexpr std::uint32_t kLinkDirectoryFlag = 0x10000000;

// The data attribute (3.5 on): a 16-byte key, u64 0, u16 form (1: the data
// is in the row), u16 0, u16 type 0x80, u16 0. Before 3.5 the type is at
// +8, where the form is read later, so no data is in the row (refsprogs).
inline constexpr std::uint32_t kDataKeySize = 16;
inline constexpr std::size_t kDataKeyFormAt = 8;
inline constexpr std::size_t kDataKeyTypeAt = 12;
inline constexpr std::size_t kOldDataKeyTypeAt = 8;
inline constexpr std::uint8_t kNewAttributesFrom = 5;  // minor version, 3.x
inline constexpr std::uint16_t kDataFormResident = 1;
inline constexpr std::uint16_t kDataFormExtents = 0;
inline constexpr std::uint16_t kDataType = 0x80;
// Resident data: 60 bytes of fields, then the bytes.
inline constexpr std::uint32_t kResidentHeader = 0x3C;
inline constexpr std::size_t kResidentAllocatedAt = 0x18;
inline constexpr std::size_t kResidentSizeAt = 0x20;
inline constexpr std::size_t kResidentSize2At = 0x28;
inline constexpr std::size_t kResidentAllocated2At = 0x30;
// Data in extents: a u32 offset of the extent list, 0x84 bytes of fields,
// then the extent list, an embedded node of 24-byte extents.
// Before 3.5, eight more bytes at 0x20 move the cluster count by 8 and the
// sizes by 4 (refsprogs).
inline constexpr std::uint32_t kExtentsHeader = 0x88;
inline constexpr std::size_t kExtentsClustersAt = 0x20;
inline constexpr std::size_t kExtentsAllocatedAt = 0x30;
inline constexpr std::size_t kExtentsSizeAt = 0x38;
inline constexpr std::size_t kExtentsSize2At = 0x40;
inline constexpr std::size_t kExtentsAllocated2At = 0x48;
inline constexpr std::size_t kOldExtentsClustersShift = 8;
inline constexpr std::size_t kOldExtentsSizesShift = 4;
inline constexpr std::uint32_t kExtentSize = 24;
inline constexpr std::size_t kExtentClusterAt = 0;  // u64, virtual
inline constexpr std::size_t kExtentFileAt = 12;    // u64, cluster within the file
inline constexpr std::size_t kExtentCountAt = 20;   // u32

}  // namespace refsdig::mkimage::v3

// The writer's own definition of every on-disk layout it emits: offsets,
// fixed values and the encoders of the fixed-size structures. Nothing here is
// shared with the library's decoders, on purpose: a fault on either side then
// shows up as a disagreement instead of being mirrored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace refsdig::mkimage::layout {

// ---- Geometry --------------------------------------------------------------
inline constexpr std::uint32_t kBlockSize = 16 * 1024;
inline constexpr std::uint32_t kClusterBytes = 64 * 1024;
inline constexpr std::uint64_t kSuperblockBlock = 30;
// The blocks before the superblock hold the boot sector and nothing else.
inline constexpr std::uint64_t kFirstFreeBlock = kSuperblockBlock + 1;
inline constexpr std::uint32_t kMinSectorBytes = 512;
// A reader that slides a 32-sector window over a device cannot see a block
// that starts in the last 31 sectors.
inline constexpr std::uint64_t kScanTailSectors = 31;

// ---- Little-endian stores into a buffer the writer owns --------------------
// An out-of-range store is a bug of the writer, never of its input.
template <class T>
inline void Put(std::span<std::uint8_t> out, std::size_t at, T value) {
  if (at > out.size() || sizeof(T) > out.size() - at)
    throw std::logic_error("store outside its buffer at " + std::to_string(at));
  std::memcpy(out.data() + at, &value, sizeof value);
}
inline void PutBytes(std::span<std::uint8_t> out, std::size_t at,
                     std::span<const std::uint8_t> bytes) {
  if (at > out.size() || bytes.size() > out.size() - at)
    throw std::logic_error("copy outside its buffer at " + std::to_string(at));
  if (!bytes.empty()) std::memcpy(out.data() + at, bytes.data(), bytes.size());
}
template <class T>
inline T Get(std::span<const std::uint8_t> in, std::size_t at) {
  if (at > in.size() || sizeof(T) > in.size() - at)
    throw std::logic_error("load outside its buffer at " + std::to_string(at));
  T value;
  std::memcpy(&value, in.data() + at, sizeof value);
  return value;
}
constexpr std::uint64_t AlignUp8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

// ---- Boot sector (sector 0 of a volume, and a copy in its last sector) -----
inline constexpr std::uint32_t kBootSectorSize = 512;
inline constexpr std::size_t kBootNameAt = 3;  // 8 bytes, "ReFS" NUL-padded
inline constexpr std::size_t kBootNameWidth = 8;
inline constexpr std::size_t kBootSignatureAt = 16;          // 4 bytes, "FSRS"
inline constexpr std::size_t kBootLengthAt = 20;             // u16, the structure's length
inline constexpr std::size_t kBootChecksumAt = 22;           // u16
inline constexpr std::size_t kBootSectorsAt = 24;            // u64, sectors in the volume
inline constexpr std::size_t kBootBytesPerSectorAt = 32;     // u32
inline constexpr std::size_t kBootSectorsPerClusterAt = 36;  // u32
inline constexpr std::size_t kBootMajorAt = 40;              // u8
inline constexpr std::size_t kBootMinorAt = 41;              // u8
inline constexpr std::size_t kBootSerialAt = 56;             // u64, volume serial number
inline constexpr std::string_view kBootName = "ReFS";
inline constexpr std::string_view kBootSignature = "FSRS";
inline constexpr std::uint8_t kMajorVersion = 1;
inline constexpr std::uint8_t kMinorVersion = 2;

struct BootSectorFields {
  std::string name{kBootName};
  std::string signature{kBootSignature};
  std::uint64_t sectors = 0;
  std::uint32_t bytes_per_sector = 512;
  std::uint32_t sectors_per_cluster = 128;
  std::uint8_t major = kMajorVersion;
  std::uint8_t minor = kMinorVersion;
  std::uint64_t serial = 0;
};
std::array<std::uint8_t, kBootSectorSize> EncodeBootSector(const BootSectorFields& fields);
// Rotate right by one, then add the next byte, over the structure's 512
// bytes without the checksum field itself.
std::uint16_t BootSectorChecksum(std::span<const std::uint8_t> sector);

// ---- Block header (the first 48 bytes of every metadata block) -------------
inline constexpr std::uint32_t kBlockHeaderSize = 48;
inline constexpr std::size_t kBlockNumberAt = 0;     // u64, the block's own number
inline constexpr std::size_t kBlockSequenceAt = 8;   // u64, checkpoint generation of the write
inline constexpr std::size_t kBlockObjectIdAt = 24;  // u64, the table the block belongs to
inline constexpr std::size_t kBlockCopiesAt = 32;    // u64, 1 on the volumes we imitate
inline constexpr std::uint64_t kBlockCopies = 1;

void PutBlockHeader(std::span<std::uint8_t> block, std::uint64_t number, std::uint64_t sequence,
                    std::uint64_t object_id);

// ---- Block reference (24 bytes) --------------------------------------------
inline constexpr std::uint32_t kReferenceSize = 24;
inline constexpr std::size_t kReferenceBlockAt = 0;      // u64
inline constexpr std::size_t kReferenceInfoAt = 8;       // flags 0, type 2, offset 8, length 8
inline constexpr std::size_t kReferenceChecksumAt = 16;  // u64
inline constexpr std::uint64_t kReferenceChecksumInfo = 0x0000000808020000;

void PutReference(std::span<std::uint8_t> out, std::size_t at, std::uint64_t block,
                  std::uint64_t checksum);
// A fast 64-bit checksum of a block. Readers of this format do not verify it,
// so the writer uses a function of its own; it is never zero.
std::uint64_t BlockChecksum(std::span<const std::uint8_t> block);

// ---- Superblock (block 30) --------------------------------------------------
inline constexpr std::size_t kSuperblockGuidAt = 48;     // 16 bytes
inline constexpr std::size_t kSuperblockVersionAt = 72;  // u64, 1
inline constexpr std::uint64_t kSuperblockVersion = 1;
inline constexpr std::size_t kSuperblockCheckpointOffsetAt = 80;  // u32
inline constexpr std::size_t kSuperblockCheckpointCountAt = 84;   // u32
inline constexpr std::size_t kSuperblockSelfOffsetAt = 88;        // u32
inline constexpr std::size_t kSuperblockReferenceLengthAt = 92;   // u32, 24
inline constexpr std::uint32_t kSuperblockCheckpointsAt = 0xA0;   // two u64 block numbers
inline constexpr std::uint32_t kCheckpointCount = 2;
inline constexpr std::uint32_t kSuperblockSelfAt = 0xB0;  // reference to block 30

// ---- Checkpoint ---------------------------------------------------------------
inline constexpr std::size_t kCheckpointMajorAt = 52;          // u16
inline constexpr std::size_t kCheckpointMinorAt = 54;          // u16
inline constexpr std::size_t kCheckpointSelfOffsetAt = 56;     // u32
inline constexpr std::size_t kCheckpointReferenceSizeAt = 60;  // u32, 24
inline constexpr std::size_t kCheckpointSequenceAt = 64;       // u64, repeats block offset 8
inline constexpr std::size_t kCheckpointAreaEndAt = 72;        // u32, end of the reference area
inline constexpr std::size_t kCheckpointTrailerAt = 76;        // u32, 32 on the volumes we imitate
inline constexpr std::uint32_t kCheckpointTrailer = 32;
inline constexpr std::size_t kCheckpointTableCountAt = 88;    // u32, 6
inline constexpr std::size_t kCheckpointTableOffsetsAt = 92;  // u32 per table, first at 92
inline constexpr std::uint32_t kCheckpointSelfAt = 0x80;
inline constexpr std::uint32_t kCheckpointTablesAt = 0x98;
inline constexpr std::uint32_t kCheckpointTableCount = 6;

// ---- Table header (at block offset 48, and heading embedded tables) ---------
inline constexpr std::uint32_t kTableHeaderSize = 40;
inline constexpr std::size_t kTableHeaderLengthAt = 0;  // u32, distance to the node header
inline constexpr std::size_t kTableHeaderMarkAt = 4;    // u16, 40 for long headers, 0 for length 8
inline constexpr std::uint16_t kTableHeaderMark = 40;
// A tree's root block carries a header with data; its other nodes a short one.
inline constexpr std::uint32_t kRootTableHeaderLength = kTableHeaderSize + 16;
inline constexpr std::uint32_t kShortTableHeaderLength = 8;

void PutTableHeader(std::span<std::uint8_t> out, std::size_t at, std::uint32_t length);

// ---- Node header (32 bytes) and key index -------------------------------------
inline constexpr std::uint32_t kNodeHeaderSize = 32;
inline constexpr std::size_t kNodeLengthAt = 0;       // u32, 32
inline constexpr std::size_t kNodeUsedEndAt = 4;      // u32, end of the bytes entries have used
inline constexpr std::size_t kNodeFreeBytesAt = 8;    // u32, free bytes before the key index
inline constexpr std::size_t kNodeKindAt = 12;        // u8 level, u8 flags, u16 0
inline constexpr std::size_t kNodeIndexStartAt = 16;  // u32
inline constexpr std::size_t kNodeIndexCountAt = 20;  // u32
// u32: the key index's end, one past its last element, as Windows writes it
// (offset 24 in libfsrefs's description of the node header; the real 3.14
// pages hold start + 4 x count at +32 instead, and refsprogs reads +24 of
// 1.x nodes in the same exclusive form), or the last element's own position
// in the writer's earlier form.
inline constexpr std::size_t kNodeIndexEndAt = 24;
// u32: empty on Windows-made nodes (libfsrefs, and the 3.14 pages); the
// writer's earlier form put the exclusive end here.
inline constexpr std::size_t kNodeIndexSpareAt = 28;
inline constexpr std::uint8_t kNodeFlagBranch = 1;
inline constexpr std::uint8_t kNodeFlagRoot = 2;
inline constexpr std::uint32_t kIndexElementSize = 4;

constexpr std::uint32_t NodeKind(std::uint8_t level, bool root) {
  const std::uint32_t flags = (level > 0 ? kNodeFlagBranch : 0) | (root ? kNodeFlagRoot : 0);
  return flags << 8 | level;
}
// Deepest tree whose every node kind a reader accepts: a root at level 2.
inline constexpr std::uint8_t kMaxTreeLevel = 2;

// How a node header gives the end of its key index (see kNodeIndexEndAt).
enum class IndexEndForm : std::uint8_t {
  kExclusive,    // +24 one past the last element, +28 zero
  kLastElement,  // +24 the last element's position, +28 one past it
};

struct NodeHeaderFields {
  std::uint32_t used_end = kNodeHeaderSize;
  std::uint32_t index_start = kNodeHeaderSize;
  std::uint32_t index_count = 0;
  std::uint32_t kind = 0;
  IndexEndForm index_end = IndexEndForm::kExclusive;
};
void PutNodeHeader(std::span<std::uint8_t> out, std::size_t at, const NodeHeaderFields& fields);

// ---- Entry header (16 bytes) ---------------------------------------------------
inline constexpr std::uint32_t kEntryHeaderSize = 16;
inline constexpr std::size_t kEntryLengthAt = 0;        // u32
inline constexpr std::size_t kEntryKeyOffsetAt = 4;     // u16
inline constexpr std::size_t kEntryKeyLengthAt = 6;     // u16
inline constexpr std::size_t kEntryFlagsAt = 8;         // u16
inline constexpr std::size_t kEntryValueOffsetAt = 10;  // u16
inline constexpr std::size_t kEntryValueLengthAt = 12;  // u32

constexpr std::uint64_t EntrySize(std::uint64_t key_length, std::uint64_t value_length) {
  return kEntryHeaderSize + AlignUp8(key_length) + AlignUp8(value_length);
}
// Writes header, key and value at `at`; returns the entry's length.
std::uint32_t PutEntry(std::span<std::uint8_t> out, std::size_t at,
                       std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                       std::uint16_t flags);

// ---- Keys -------------------------------------------------------------------------
inline constexpr std::uint64_t kKeyDirectoryMetadata = 0x10;
inline constexpr std::uint64_t kKeyVolumeLabel = 0x510;
inline constexpr std::uint64_t kKeyVolumeInfo = 0x520;
inline constexpr std::uint64_t kKeyVolumeState = 0x540;
inline constexpr std::uint32_t kKeyBlockReference = 0x80000020;
inline constexpr std::uint32_t kSmallKeyLength = 8;  // a 64-bit key value
inline constexpr std::uint32_t kBlockReferenceKeyLength = 24;
inline constexpr std::uint32_t kObjectKeyLength = 16;  // 8 zero bytes, then the u64 object id
inline constexpr std::size_t kObjectKeyIdAt = 8;       // where Windows puts the id
inline constexpr std::size_t kObjectKeyLowIdAt = 0;    // where some writers put it instead
inline constexpr std::uint16_t kNameKeyType = 0x30;
inline constexpr std::uint16_t kNameKindFile = 1;
inline constexpr std::uint16_t kNameKindDirectory = 2;
inline constexpr std::uint32_t kNameKeyPrefix = 4;  // u16 type, u16 kind, then UTF-16LE

// ---- Object identifiers ------------------------------------------------------------
inline constexpr std::uint64_t kObjectIdCheckpoint = 0;  // superblock and checkpoints
inline constexpr std::uint64_t kObjectIdObjectTable = 2;
inline constexpr std::array<std::uint64_t, 5> kSystemTableIds = {1, 3, 12, 13, 14};
inline constexpr std::uint64_t kObjectIdVolume = 0x500;
inline constexpr std::array<std::uint64_t, 2> kOtherVolumeTableIds = {0x520, 0x530};
inline constexpr std::uint64_t kObjectIdRootDirectory = 0x600;
inline constexpr std::uint64_t kFirstDirectoryObjectId = 0x701;

// ---- Directory metadata value (key 0x10) -----------------------------------------
// A 40-byte table header, 128 bytes of directory header data, then an embedded
// node with two entries: the name-info entry first, a directory-info entry second.
inline constexpr std::uint32_t kDirectoryHeaderDataSize = 128;
inline constexpr std::uint32_t kDirectoryHeaderLength = kTableHeaderSize + kDirectoryHeaderDataSize;
inline constexpr std::size_t kDirTimesAt = 0;        // four u64 FILETIMEs, within the header data
inline constexpr std::size_t kDirAttributesAt = 32;  // u32, its low byte is the attribute byte
inline constexpr std::size_t kDirObjectIdAt = 40;    // u64
inline constexpr std::uint32_t kNameInfoKeyLength = 14;  // u64 0, u32 0x30, empty name
inline constexpr std::uint32_t kNameInfoAttributeType = 0x30;
inline constexpr std::uint32_t kDirectoryInfoAttributeType = 0x90;
inline constexpr std::uint32_t kDirectoryInfoValueSize = 16;
inline constexpr std::size_t kNameInfoParentAt = 12;      // u64
inline constexpr std::size_t kNameInfoTimesAt = 20;       // four u64 FILETIMEs
inline constexpr std::size_t kNameInfoAttributesAt = 68;  // u32
inline constexpr std::size_t kNameInfoNameLengthAt = 92;  // u16, UTF-16 code units
inline constexpr std::size_t kNameInfoNameAt = 94;
inline constexpr std::uint32_t kNameInfoMinSize = 96;

// ---- Sub-directory link value (name key of kind 2) -----------------------------------
inline constexpr std::uint32_t kLinkValueSize = 72;
inline constexpr std::size_t kLinkObjectIdAt = 0;     // u64
inline constexpr std::size_t kLinkTimesAt = 16;       // four u64 FILETIMEs
inline constexpr std::size_t kLinkAttributesAt = 64;  // u32
// A link's attributes carry this flag beside 0x10: refsprogs, which reads
// Windows-made volumes, takes an entry for a directory only by it.
inline constexpr std::uint32_t kLinkDirectoryFlag = 0x10000000;

// ---- File record (the 1040-byte value of a name key of kind 1) -------------------------
inline constexpr std::uint32_t kFileRecordSize = 1040;
inline constexpr std::uint32_t kFileRecordHeaderLength = 0xA8;  // 40 + 128 bytes of header data
inline constexpr std::uint32_t kFileRecordFieldsEnd = 112;      // the fixed fields end here
inline constexpr std::size_t kFileTimesAt = 40;                 // four u64 FILETIMEs
inline constexpr std::size_t kFileAttributesAt = 72;   // u32, its low byte is the attribute byte
inline constexpr std::size_t kFileDirectoryAt = 80;    // u64, object id of the holding directory
inline constexpr std::size_t kFileRecordValueAt = 88;  // u64, identifies the file with dir and name
inline constexpr std::size_t kFileAllocatedAt = 96;    // u64, bytes in whole blocks
inline constexpr std::size_t kFileSizeAt = 104;        // u64

// The data attribute: an entry of the file's embedded table.
inline constexpr std::uint64_t kDataAttributeKeyTag = 0x160;
inline constexpr std::uint32_t kDataAttributeType = 0x80;
inline constexpr std::uint32_t kDataAttributeKeyLength = 14;  // u64 tag, u32 type, empty name
inline constexpr std::uint16_t kDataAttributeEntryFlags = 0x0008;
inline constexpr std::uint32_t kDataAttributeHeaderDataSize = 96;
inline constexpr std::uint32_t kDataAttributeHeaderLength =
    kTableHeaderSize + kDataAttributeHeaderDataSize;
inline constexpr std::size_t kDataAllocatedAt = kTableHeaderSize + 0;  // u64, within the value
inline constexpr std::size_t kDataSizeAt = kTableHeaderSize + 8;       // u64
inline constexpr std::size_t kDataValidAt = kTableHeaderSize + 16;     // u64

// ---- Extent records and extent index entries ---------------------------------------------
inline constexpr std::uint32_t kExtentRecordSize = 48;
inline constexpr std::size_t kExtentLengthAt = 0;  // u32, 48
inline constexpr std::size_t kExtentMarkAAt = 4;   // u16, 16
inline constexpr std::size_t kExtentMarkBAt = 6;   // u16, 16
inline constexpr std::uint16_t kExtentMark = 16;
// As an entry, the record's value starts where its key does and runs to its
// end: "the data run record key is the first 16 bytes of its value"
// (libfsrefs's description), so the value covers file block, count, first
// block and the spare field.
inline constexpr std::size_t kExtentValueOffsetAt = 10;  // u16, 16
inline constexpr std::size_t kExtentValueLengthAt = 12;  // u32, 32
inline constexpr std::uint16_t kExtentValueOffset = 16;
inline constexpr std::uint32_t kExtentValueLength = 32;
inline constexpr std::size_t kExtentBlockCountAt = 24;  // u64
inline constexpr std::size_t kExtentFirstBlockAt = 32;  // u64
// u64, the run's place within the file: the first eight bytes of the
// record's 16-byte key (libfsrefs's description of the data run record and
// refsprogs agree; the writer once put it at +40, which neither names).
inline constexpr std::size_t kExtentFileBlockAt = 16;
inline constexpr std::uint32_t kExtentIndexKeyLength = 16;  // u64 first file block, 8 zero bytes

void PutExtentRecord(std::span<std::uint8_t> out, std::size_t at, std::uint64_t first_block,
                     std::uint64_t block_count, std::uint64_t file_block);

}  // namespace refsdig::mkimage::layout

// A description of a disk, as `refsdig-mkimage --from` reads it from JSON and
// as tests build it directly: the disk, its volumes and what each holds.
// Whatever a description leaves unset (zero or empty optional) the writer
// chooses deterministically from the disk's seed: object ids, record values,
// times, attributes, content. The same description always gives the same image.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/manifest.h"
#include "tools/ondisk_layout.h"

namespace refsdig::mkimage {

// How an item is written. Files: kLive or kDeletedInSlack (entry left in the
// free space of its directory's node). Directories: kLive; kDeletedInSlack
// (its link left in the parent's slack, its object-table entry in the object
// table's slack, its table intact and referenced only from there); or
// kStaleCopyOnly (its table intact at a place nothing refers to).
enum class ItemState : std::uint8_t { kLive, kDeletedInSlack, kStaleCopyOnly };

// The shape of a file's extent tree. kAuto: an indexed leaf in the record
// while the runs fit (12), else child leaf blocks, else two levels of them.
enum class ExtentForm : std::uint8_t {
  kAuto,
  kIndexedLeaf,          // records listed in the key index (up to 12)
  kBackToBackLeaf,       // element count 0, records one after another (up to 13)
  kChildBlocks,          // an index node in the record, leaf blocks below (up to 10)
  kTwoLevelChildBlocks,  // index node in the record, index blocks, leaf blocks
};

// The keys of branch entries in a multi-level directory table.
enum class BranchForm : std::uint8_t {
  kBlockReferenceKey,  // 24-byte key 0x80000020
  kLargestChildKey,    // the largest key of the child (0x30, kind, name)
};

// How the version after an older one was written, and so what became of the
// older version's data.
enum class VersionRewrite : std::uint8_t {
  kNone,       // only the name, times or attributes changed: the data and its blocks are shared
  kNewBlocks,  // written to new blocks: the older data stays where it was unless reused
  kInPlace,    // written over the older version's blocks: the older data is gone
};

// An older version of a file, as copy-on-write left it behind: its entry in
// an older copy of its directory's table block. Whatever it leaves unset it
// shares with the version after it (name, attributes); times are drawn a
// little earlier. Its data: with rewrite kNone the next version's; otherwise
// its own (`size`/`content`/`seed`, seeded afresh when only the rewrite is
// given).
struct FileVersionDescription {
  std::optional<std::string> name{};
  std::optional<std::uint64_t> size{};
  std::optional<std::string> content{};
  std::uint64_t seed = 0;
  std::uint32_t fragments = 1;  // kNewBlocks only
  ExtentForm extent_form = ExtentForm::kAuto;
  std::optional<std::uint8_t> attributes{};
  std::optional<FileTimes> times{};
  // Default: kNone when no size, content or seed is given, else kNewBlocks.
  std::optional<VersionRewrite> rewrite{};
  // kNewBlocks only: the path of a live file of the volume that later took
  // over this version's blocks, so that its data is no longer there.
  std::string reused_by{};
};

struct FileDescription {
  std::string name{};                    // UTF-8
  std::uint64_t size = 0;                // ignored when content is given
  std::optional<std::string> content{};  // the file's bytes; else seeded
  std::uint32_t fragments = 1;           // runs to split the data into
  ExtentForm extent_form = ExtentForm::kAuto;
  std::vector<Run> runs{};  // explicit placement instead of allocation
  ItemState state = ItemState::kLive;
  std::optional<std::uint8_t> attributes{};  // default 0x20
  std::optional<FileTimes> times{};
  std::optional<std::uint64_t> record_value{};
  std::uint64_t seed = 0;  // content seed; 0: from disk seed and path
  // Path of a deleted file (any volume-relative path) whose blocks this file
  // takes over; the deleted file is then marked data_reused.
  std::string reuses_blocks_of{};
  // Older versions of a live file, the oldest first; the file itself is the
  // newest. Each is written in an older copy of the directory's table block
  // that held the file, with older generations, before the live table.
  std::vector<FileVersionDescription> history{};
};

// An older version of a directory's table, written as a root leaf at a place
// nothing refers to: the directory's metadata entry, the files that are no
// longer live (stale-copy-only), and optionally the live entries that fit.
struct StaleCopyDescription {
  std::vector<FileDescription> files{};
  bool with_live_entries = true;
  std::optional<std::uint64_t> at_block{};  // default: in the metadata region
};

struct DirectoryDescription {
  std::string name{};  // ignored for a volume's root
  ItemState state = ItemState::kLive;
  std::optional<std::uint64_t> object_id{};  // default 0x701 upwards in order
  std::optional<std::uint8_t> attributes{};  // default 0x10
  std::optional<FileTimes> times{};
  std::optional<BranchForm> branch_form{};  // default: the volume's
  // Also leave a copy of its metadata entry (key 0x10) in the free space of
  // its parent's node, as a rewritten table leaves old bytes behind.
  bool metadata_in_parent_slack = false;
  std::vector<FileDescription> files{};
  std::vector<DirectoryDescription> directories{};
  std::vector<StaleCopyDescription> stale_copies{};
};

enum class NoiseKind : std::uint8_t {
  kRandomBytes,  // random bytes
  // Random 16 KiB blocks whose headers a reader accepts; inside a volume
  // each names a block nearer the volume's start than where it lies.
  kPlausibleBlocks,
};

enum class SuperblockDamage : std::uint8_t {
  kNone,
  kHeader,              // object id 1 in its header
  kBody,                // block reference length 0
  kCheckpointPointers,  // checkpoint numbers beyond the volume
  kRandom,              // the whole block random
};
enum class CheckpointDamage : std::uint8_t {
  kNone,
  kHeader,          // a table object id in its header
  kBody,            // the repeated header value differs
  kReferenceCount,  // five table references
  kRandom,
};

// Where the object table's 16-byte keys carry the object id: in the second
// half, after eight zero bytes, as Windows writes them, or in the first.
enum class ObjectKeyForm : std::uint8_t { kIdInHighHalf, kIdInLowHalf };

// Where the metadata blocks go: one after another from the superblock on,
// in the order a walk meets them (children before the blocks that refer to
// them), or scattered over the whole volume in small bands of adjacent
// blocks, each table in bands of its own and shuffled within them, as a
// long-used volume has them. Scattering is drawn from the disk's seed.
enum class MetadataLayout : std::uint8_t { kWalkOrder, kScattered };

struct VolumeDescription {
  std::uint64_t first_sector = 0;      // in disk sectors
  std::uint64_t sector_count = 0;      // the volume's size in its sectors
  std::uint32_t bytes_per_sector = 0;  // 0: the disk's sector size
  std::string label = "REFSDIG";       // UTF-8, any length
  bool label_nul = false;              // store a terminating NUL code unit
  std::uint8_t major_version = 1;
  std::uint8_t minor_version = 2;
  bool backup_boot_sector = true;                  // copy in the volume's last sector
  std::string boot_name = "ReFS";                  // up to 8 bytes
  std::string boot_signature = "FSRS";             // 4 bytes
  std::uint32_t file_record_header_length = 0xA8;  // >= 112, multiple of 8
  BranchForm branch_form = BranchForm::kBlockReferenceKey;
  ObjectKeyForm object_key_form = ObjectKeyForm::kIdInHighHalf;
  std::uint32_t noise_blocks = 0;  // free blocks to fill with noise
  NoiseKind noise_kind = NoiseKind::kPlausibleBlocks;
  SuperblockDamage superblock_damage = SuperblockDamage::kNone;
  std::array<CheckpointDamage, 2> checkpoint_damage{};
  MetadataLayout metadata_layout = MetadataLayout::kWalkOrder;
  // The key index end of every node: as Windows writes it, or the last
  // element's position, as the writer once did (for readers' tests).
  layout::IndexEndForm index_end = layout::IndexEndForm::kExclusive;
  // 3.x volumes: 4096 (the default) or 65536; 1.x clusters are always 64 KiB.
  std::uint32_t cluster_bytes = 0;
  // A major version of 3 or more writes the 3.x layout, unless this asks for
  // the 1.x one under it (a volume whose boot sector misstates its version).
  bool v1_layout = false;
  DirectoryDescription root{};
};

struct NoiseRegion {  // outside every volume
  std::uint64_t first_sector = 0;
  std::uint64_t sector_count = 0;
  NoiseKind kind = NoiseKind::kRandomBytes;
};

struct DiskDescription {
  std::uint32_t sector_size = 512;  // 512, 1024, 2048, 4096 (any 512 multiple up to 16384)
  std::uint64_t sector_count = 0;   // 0: just past the last volume and noise region
  std::uint64_t seed = 1;
  // An MBR (one primary entry of type 0x07 per volume, in volume order) or a
  // GPT (basic-data entries named after the volume labels, their backup in
  // the disk's last sectors, which a sector_count of 0 adds).
  PartitionTable partition_table = PartitionTable::kNone;
  std::vector<VolumeDescription> volumes{};
  std::vector<NoiseRegion> noise{};
  bool allow_metadata_in_tail = false;  // permit metadata in the last 31 sectors
  std::optional<std::uint64_t> truncate_to_bytes{};
};

// What the writer cannot honour, or a description it cannot read: the message
// says which field of which item.
struct DescriptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The JSON description accepted by `refsdig-mkimage --from`; field names are
// those of the structures above (see README "Making images"). None, with the
// reason in `error`, for anything it does not accept.
std::optional<DiskDescription> DiskDescriptionFromJson(const std::string& text, std::string* error);

}  // namespace refsdig::mkimage

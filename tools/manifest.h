// The manifest: the ground truth of a written image, as a C++ structure and as
// the JSON file written beside the image (OUT.img -> OUT.manifest.json).
//
// Runs count 16 KiB blocks from the start of their volume (on 3.x volumes,
// physical clusters: there sectors_per_block is the cluster's sectors). Object ids and
// record values are those stored on disk. Paths are "/"-separated UTF-8 from
// the volume's root directory, which itself is "/".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace refsdig::mkimage {

struct Run {
  std::uint64_t first_block = 0;
  std::uint64_t block_count = 0;
  bool operator==(const Run&) const = default;
};

// Four FILETIMEs in the order the records hold them.
struct FileTimes {
  std::uint64_t creation = 0;
  std::uint64_t modification = 0;
  std::uint64_t change = 0;
  std::uint64_t access = 0;
  bool operator==(const FileTimes&) const = default;
};

// How an item exists on disk.
enum class Existence : std::uint8_t {
  kLive,                // reachable through live metadata
  kDeletedInSlack,      // its entry's bytes lie in a node's free space, out of the key index
  kStaleCopyOnly,       // only in a table block that no live structure refers to
  kInDeletedDirectory,  // a live entry of a deleted directory's table
};
const char* ExistenceName(Existence existence);
std::optional<Existence> ExistenceFromName(const std::string& name);

enum class ItemType : std::uint8_t { kDirectory, kFile };

// One version of a file with a history, as copy-on-write left it on disk.
// Versions share their file's object_id and record_value; their paths stay
// in the file's directory.
struct ManifestVersion {
  std::uint32_t version = 0;  // 1 for the oldest; the last is the file itself
  bool current = false;       // the version the live metadata holds
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  FileTimes times;
  std::uint8_t attributes = 0;
  std::vector<Run> runs;
  std::string sha256;  // of the `size` bytes this version had
  // Blocks that hold this version's entry (older copies of its directory's
  // table leaf; the live leaf too for the current one) and its child extent blocks.
  std::vector<std::uint64_t> entry_blocks;
  std::vector<std::uint64_t> extent_blocks;
  // The checkpoint generation of the first block that held its entry, as
  // that block's header carries it: larger for later versions.
  std::uint64_t generation = 0;
  // How the next version was written: "none" (same data and blocks),
  // "new_blocks" or "in_place"; empty for the current one.
  std::string rewrite;
  // Whether its runs still hold the data it had: false once written over in
  // place, or taken over by `reused_by`, or shared with a version that was.
  bool intact = true;
  std::string reused_by;  // path of the live file that took its blocks
};

struct ManifestItem {
  ItemType type = ItemType::kFile;
  std::string path;
  std::string name;
  // Directory: its own object id. File: the object id of the holding directory.
  std::uint64_t object_id = 0;
  // Directory: the parent's object id (the root's is its own). File: as object_id.
  std::uint64_t parent_object_id = 0;
  std::uint64_t record_value = 0;  // files: the identifying value at record offset 88
  std::uint64_t size = 0;          // files: bytes; directories: 0
  FileTimes times;
  std::uint8_t attributes = 0;  // the attribute byte as stored
  Existence existence = Existence::kLive;
  // A deleted file whose blocks a newer file took over: its bytes at the runs
  // are no longer its content (sha256 still names the content it had).
  bool data_reused = false;
  std::string reused_by;  // path of the newer file, when data_reused
  std::vector<Run> runs;  // files: in file order
  std::string sha256;     // files: of the `size` content bytes
  // Blocks that hold this item's entry: for a directory its metadata entry
  // (key 0x10), for a file its named entry; live, slack and stale places alike.
  std::vector<std::uint64_t> entry_blocks;
  // Files: child extent blocks of the extent tree, in the order referenced.
  std::vector<std::uint64_t> extent_blocks;
  // Files with a history: every version on disk, the oldest first, ending
  // with the file as it is (whose fields above it repeats). Empty otherwise.
  std::vector<ManifestVersion> versions;
};

struct ManifestTable {
  std::uint64_t object_id = 0;
  std::uint64_t root_block = 0;
  std::vector<std::uint64_t> blocks;  // every node block of the table, the root first
  bool referenced = true;             // false: no live structure refers to it
};

struct ManifestVolume {
  std::uint64_t first_sector = 0;  // in disk sectors
  std::uint32_t bytes_per_sector = 0;
  std::uint32_t sectors_per_cluster = 0;
  std::uint32_t sectors_per_block = 0;
  std::uint64_t sector_count = 0;  // as the boot sector says
  std::uint64_t block_count = 0;
  std::string label;
  std::uint8_t major_version = 0;
  std::uint8_t minor_version = 0;
  bool backup_boot_sector = false;
  std::uint64_t superblock_block = 0;
  std::array<std::uint64_t, 2> checkpoint_blocks{};
  std::uint64_t object_table_block = 0;
  std::vector<ManifestTable> tables;
  // Stale copies of table blocks: those a description asks for and the older
  // leaf copies that histories left.
  std::vector<std::uint64_t> stale_blocks;
  std::vector<std::uint64_t> noise_blocks;  // free blocks filled with noise
  std::vector<std::string> damage;          // e.g. "superblock:header"
  // Where the image departs from what Windows writes, e.g.
  // "file_record_header_length=200", "boot_name=REFS", "label_length=70".
  std::vector<std::string> deviations;
  std::vector<ManifestItem> items;  // the root directory first
};

struct ManifestNoise {
  std::uint64_t first_sector = 0;
  std::uint64_t sector_count = 0;
  std::string kind;  // "random" or "blocks"
};

// The partition table in front of the volumes, if any.
enum class PartitionTable : std::uint8_t { kNone, kMbr, kGpt };
const char* PartitionTableName(PartitionTable kind);
std::optional<PartitionTable> PartitionTableFromName(const std::string& name);

struct ManifestPartition {
  std::uint32_t volume = 0;        // index into Manifest::volumes
  std::uint64_t first_sector = 0;  // in disk sectors, as the entry says
  std::uint64_t sector_count = 0;
  std::string type{};  // MBR: "0x07"; GPT: the type GUID
  std::string guid{};  // GPT: the entry's own GUID
  std::string name{};  // GPT: the stored name, as UTF-8
};

struct ManifestPartitionTable {
  PartitionTable kind = PartitionTable::kNone;
  std::string disk_id;  // MBR: disk signature "0x1A2B3C4D"; GPT: disk GUID
  // GPT only: where the two headers are and the sectors partitions may use (inclusive).
  std::uint64_t primary_header_sector = 0;
  std::uint64_t backup_header_sector = 0;
  std::uint64_t first_usable_sector = 0;
  std::uint64_t last_usable_sector = 0;
  std::vector<ManifestPartition> entries;  // in table order
};

struct Manifest {
  std::uint32_t sector_size = 0;
  std::uint64_t image_bytes = 0;  // the size of the image file as written
  std::uint64_t disk_bytes = 0;   // the size the disk would have without truncation
  bool truncated = false;
  ManifestPartitionTable partition_table;
  std::vector<ManifestNoise> noise;
  std::vector<ManifestVolume> volumes;
};

// OUT.img -> OUT.manifest.json; any other name gets ".manifest.json" appended.
std::filesystem::path ManifestPathFor(const std::filesystem::path& image);
std::string ManifestToJson(const Manifest& manifest);
bool WriteManifestJson(const Manifest& manifest, const std::filesystem::path& path,
                       std::string* error);
std::optional<Manifest> ManifestFromJson(const std::string& text, std::string* error);
std::optional<Manifest> ReadManifestJson(const std::filesystem::path& path, std::string* error);

// The item at `path`: the live one when several share it (a live file and
// older versions of it), else the first; none when absent.
const ManifestItem* FindItem(const ManifestVolume& volume, const std::string& path);

}  // namespace refsdig::mkimage

// A small reader of the writer's images for its tests. It decodes with its
// own offsets (not the writer's layout header), follows every reference from
// the superblock down, checks each node it meets, and reports what it found
// so that tests can hold it against the manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/manifest.h"

namespace refsdig::mkimage::test {

// How the walk reached an entry.
enum class Reach : std::uint8_t {
  kLive,          // key index of a table reached through live metadata
  kSlack,         // free space of a node
  kDeleted,       // key index of a table reached only through deleted data
  kUnreferenced,  // a block no structure refers to (walked on request)
};

struct FoundDirectory {
  std::uint64_t object_id = 0, parent = 0;
  std::string name;
  FileTimes times;
  std::uint8_t attributes = 0;
  std::uint64_t block = 0;
  Reach reach = Reach::kLive;
};

struct FoundFile {
  std::uint64_t directory = 0;  // the table's object id, as the record also says
  std::string name;
  std::uint64_t record_value = 0, size = 0;
  FileTimes times;
  std::uint8_t attributes = 0;
  std::vector<Run> runs;
  std::vector<std::uint64_t> extent_blocks;
  std::uint64_t block = 0;
  Reach reach = Reach::kLive;
};

struct FoundVolume {
  std::uint64_t sectors = 0;
  std::uint32_t bytes_per_sector = 0, sectors_per_cluster = 0;
  std::uint64_t block_count = 0;
  std::string label;
  std::uint64_t checkpoints[2] = {0, 0};
  std::uint64_t object_table = 0;
  std::set<std::uint64_t> metadata_blocks;  // every block read as metadata
  std::vector<FoundDirectory> directories;
  std::vector<FoundFile> files;
  // Object-table keys (entries and branch keys) by where they carry the id:
  // after eight zero bytes, as Windows writes them, or in the first eight.
  std::uint32_t object_keys_id_high = 0, object_keys_id_low = 0;
  // Nodes by the form of their key index end: one past the last element,
  // or that element's own position.
  std::uint32_t index_end_exclusive = 0, index_end_last_element = 0;
  std::vector<std::string> problems;  // anything that broke a layout rule
};

class ImageReader {
 public:
  explicit ImageReader(const std::filesystem::path& image);
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;
  // `length` bytes at `offset`; zeros past the end of the file.
  std::vector<std::uint8_t> Read(std::uint64_t offset, std::size_t length) const;

 private:
  int fd_ = -1;
};

// Walks the volume whose boot sector is at byte `start`. `extra_roots` are
// table blocks nobody refers to (stale copies, tables of deleted
// directories) that the walk reads as well, marked kUnreferenced.
FoundVolume WalkVolume(const ImageReader& image, std::uint64_t start,
                       const std::vector<std::uint64_t>& extra_roots = {});

// The content bytes of a file as its runs hold them.
std::vector<std::uint8_t> ReadRuns(const ImageReader& image, std::uint64_t volume_start,
                                   const std::vector<Run>& runs, std::uint64_t size);

}  // namespace refsdig::mkimage::test

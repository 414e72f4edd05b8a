// Encoding of one table node: node header, entries in the entry area, key
// index. A node lies either at the end of a metadata block's table header or
// embedded in an entry's value.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tools/manifest.h"
#include "tools/ondisk_layout.h"

namespace refsdig::mkimage {

struct NodeEntry {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
  std::uint16_t flags = 0;
  // False for a deleted entry: its bytes stay in the entry area, among the
  // live ones, but the key index leaves it out.
  bool indexed = true;

  [[nodiscard]] std::uint64_t Size() const { return layout::EntrySize(key.size(), value.size()); }
};

// Bytes a node needs: header, `entry_bytes` of entries, `indexed` elements.
constexpr std::uint64_t NodeBytes(std::uint64_t entry_bytes, std::uint64_t indexed) {
  return layout::kNodeHeaderSize + entry_bytes +
         layout::AlignUp8(layout::kIndexElementSize * indexed);
}
// Space for the node of a metadata block whose table header has `header_length`.
constexpr std::uint32_t BlockNodeSpace(std::uint32_t header_length) {
  return layout::kBlockSize - layout::kBlockHeaderSize - header_length;
}
inline constexpr std::uint32_t kRootNodeSpace = BlockNodeSpace(layout::kRootTableHeaderLength);
inline constexpr std::uint32_t kInnerNodeSpace = BlockNodeSpace(layout::kShortTableHeaderLength);

// Where a node puts its key index: at the end of its region (block nodes,
// leaving the free space in between) or right after the entries (embedded).
enum class IndexPlace : std::uint8_t { kRegionEnd, kAfterEntries };

// Encodes the node into `region`; returns the bytes it occupies (for an
// embedded node, the whole of it).
std::uint32_t EncodeNode(std::span<std::uint8_t> region, std::uint32_t kind,
                         const std::vector<NodeEntry>& entries, IndexPlace place,
                         layout::IndexEndForm index_end);

// An extent leaf: 48-byte records back to back from the node header on,
// listed in the key index (`indexed`) or with element count 0.
std::uint32_t EncodeExtentLeaf(std::span<std::uint8_t> region, std::uint32_t kind,
                               std::span<const Run> runs, std::uint64_t first_file_block,
                               bool indexed, IndexPlace place, layout::IndexEndForm index_end);
constexpr std::uint64_t ExtentLeafBytes(std::uint64_t records, bool indexed) {
  return NodeBytes(records * layout::kExtentRecordSize, indexed ? records : 0);
}

// A whole metadata block holding one table node.
struct TableBlock {
  std::uint64_t number = 0;
  std::uint64_t sequence = 0;
  std::uint64_t object_id = 0;
  bool root = true;  // root: long table header; else the short one
  std::uint32_t kind = 0;
  layout::IndexEndForm index_end = layout::IndexEndForm::kExclusive;
};
void EncodeTableBlock(std::span<std::uint8_t> block, const TableBlock& where,
                      const std::vector<NodeEntry>& entries);
void EncodeExtentLeafBlock(std::span<std::uint8_t> block, const TableBlock& where,
                           std::span<const Run> runs, std::uint64_t first_file_block);
// Offset of the node within a block whose table header fits `root`.
constexpr std::uint32_t BlockNodeAt(bool root) {
  return layout::kBlockHeaderSize +
         (root ? layout::kRootTableHeaderLength : layout::kShortTableHeaderLength);
}

}  // namespace refsdig::mkimage

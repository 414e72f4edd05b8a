/*
 * Lays out table nodes in a byte region: a header, the entries one after another, and an index of
 * 32-bit entry offsets. Sizes are added up first so that the index can be placed, then entries and
 * offsets are written, and the node header goes in last. The block functions put a block header
 * and table header in front and hand the rest of the block to the node encoders, so a node's
 * offsets count from the node's start and not the block's.
 */
#include "tools/node_encoding.h"

#include <stdexcept>

namespace refsdig::mkimage {

using namespace layout;

namespace {

// The key index start for `indexed` elements after `used_end` bytes.
std::uint32_t IndexStart(std::uint64_t region, std::uint64_t used_end, std::uint64_t indexed,
                         IndexPlace place) {
  const std::uint64_t index_bytes = AlignUp8(kIndexElementSize * indexed);
  // The first test keeps the subtraction in the second from wrapping below zero. Running out of
  // room is a planning error, hence logic_error.
  if (used_end > region || index_bytes > region - used_end)
    throw std::logic_error("node entries do not fit their region");
  return static_cast<std::uint32_t>(place == IndexPlace::kRegionEnd ? (region - index_bytes) & ~7ull
                                                                    : used_end);
}

}  // namespace

// Returns the offset just past the index. With the index placed right after the entries, that is
// the node's whole length.
std::uint32_t EncodeNode(std::span<std::uint8_t> region, std::uint32_t kind,
                         const std::vector<NodeEntry>& entries, IndexPlace place,
                         IndexEndForm index_end) {
  std::uint64_t used = kNodeHeaderSize;
  std::uint32_t indexed = 0;
  for (const NodeEntry& e : entries) {
    used += e.Size();
    indexed += e.indexed ? 1 : 0;
  }
  const std::uint32_t index_start = IndexStart(region.size(), used, indexed, place);
  std::uint32_t at = kNodeHeaderSize;
  std::uint32_t slot = 0;
  for (const NodeEntry& e : entries) {
    // Slots advance for indexed entries alone. If the second of three entries is not indexed,
    // slots 0 and 1 hold the offsets of the first and third, and the second is still written among
    // the entries.
    if (e.indexed) Put<std::uint32_t>(region, index_start + kIndexElementSize * slot++, at);
    // The bytes PutEntry reports must add up to the sizes summed above, as the index was placed by
    // that sum.
    at += PutEntry(region, at, e.key, e.value, e.flags);
  }
  PutNodeHeader(region, 0,
                {.used_end = at,
                 .index_start = index_start,
                 .index_count = indexed,
                 .kind = kind,
                 .index_end = index_end});
  return index_start + static_cast<std::uint32_t>(AlignUp8(kIndexElementSize * indexed));
}

// Records have a fixed size, so their offsets follow from their position. Each record's file block
// continues where the previous run ended: starting at 100, runs of 8 and 4 blocks get 100 and 108.
// Without indexing the element count is 0 and the index takes no space.
std::uint32_t EncodeExtentLeaf(std::span<std::uint8_t> region, std::uint32_t kind,
                               std::span<const Run> runs, std::uint64_t first_file_block,
                               bool indexed, IndexPlace place, IndexEndForm index_end) {
  const std::uint64_t used = kNodeHeaderSize + runs.size() * kExtentRecordSize;
  const std::uint64_t count = indexed ? runs.size() : 0;
  const std::uint32_t index_start = IndexStart(region.size(), used, count, place);
  std::uint64_t file_block = first_file_block;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::uint32_t at = static_cast<std::uint32_t>(kNodeHeaderSize + i * kExtentRecordSize);
    PutExtentRecord(region, at, runs[i].first_block, runs[i].block_count, file_block);
    file_block += runs[i].block_count;
    if (indexed) Put<std::uint32_t>(region, index_start + kIndexElementSize * i, at);
  }
  PutNodeHeader(region, 0,
                {.used_end = static_cast<std::uint32_t>(used),
                 .index_start = index_start,
                 .index_count = static_cast<std::uint32_t>(count),
                 .kind = kind,
                 .index_end = index_end});
  return index_start + static_cast<std::uint32_t>(AlignUp8(kIndexElementSize * count));
}

namespace {

// Writes both headers and returns the rest of the block as the node's region. A root has a
// different table header length, so the same flag must decide the header and where the node
// begins.
std::span<std::uint8_t> StartTableBlock(std::span<std::uint8_t> block, const TableBlock& where) {
  if (block.size() != kBlockSize) throw std::logic_error("a table block is 16 KiB");
  PutBlockHeader(block, where.number, where.sequence, where.object_id);
  PutTableHeader(block, kBlockHeaderSize,
                 where.root ? kRootTableHeaderLength : kShortTableHeaderLength);
  return block.subspan(BlockNodeAt(where.root));
}

}  // namespace

void EncodeTableBlock(std::span<std::uint8_t> block, const TableBlock& where,
                      const std::vector<NodeEntry>& entries) {
  EncodeNode(StartTableBlock(block, where), where.kind, entries, IndexPlace::kRegionEnd,
             where.index_end);
}

void EncodeExtentLeafBlock(std::span<std::uint8_t> block, const TableBlock& where,
                           std::span<const Run> runs, std::uint64_t first_file_block) {
  // Child extent blocks list their records in the key index.
  EncodeExtentLeaf(StartTableBlock(block, where), where.kind, runs, first_file_block, true,
                   IndexPlace::kRegionEnd, where.index_end);
}

}  // namespace refsdig::mkimage

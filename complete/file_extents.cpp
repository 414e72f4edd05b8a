#include "complete/file_extents.h"

#include "format/block_buffer.h"
#include "format/block_reference.h"
#include "format/entry_header.h"
#include "format/extent_record.h"
#include "format/extent_table_header.h"
#include "format/node_header.h"

namespace refsdig {
namespace {

constexpr std::uint64_t kElementSize = 4;  // a key index element: a node-relative u32
// Behind each entry of an index node without a key index lies its
// reference; the next entry follows it.
constexpr std::uint64_t kInlineReferenceSize = CReFSBlockNumber::kSize;

// The complete search knows no volume size when it meets an extent, so
// neither records nor references are bounded (bound 0).
bool DecodeExtentRecord(ByteView block, CFileDataRunRaw& record, std::uint64_t at) {
  record.SetBound(0);
  return DecodeAt(block, record, at) != 0;
}

bool DecodeChildReference(ByteView block, std::uint64_t at, CMTVEntryAdapter& entry,
                          CReFSBlockNumber& reference) {
  reference.SetBound(0);
  return DecodeAt(block, entry, at) && DecodeAt(block, reference, at + entry.ValueOffset());
}

}  // namespace

bool RunsCoverSize(std::uint64_t blocks, std::uint64_t bytesPerBlock, std::uint64_t size) {
  if (bytesPerBlock == 0) return size == 0;
  return blocks >= size / bytesPerBlock + (size % bytesPerBlock != 0 ? 1 : 0);
}

std::uint64_t AddBlockCounts(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

BlockRuns GatherFileExtents(ByteView block, std::uint64_t table, ChildBlocks& children,
                            VisitBudget& budget) {
  BlockRuns runs;
  CMTAEntry node;
  if (!DecodeAt(block, node, table)) return runs;
  // The element count is not trusted here: the index end bounds the walk,
  // and so does the block, since no element lies past it.
  for (std::uint64_t i = node.KeyIndexStart(); i <= node.KeyIndexEnd(); i += kElementSize) {
    const std::uint64_t at = table + i;
    if (at >= block.size() || !budget.Take()) break;
    const auto element = block.Read<std::uint32_t>(at);
    if (!element) continue;
    const std::uint64_t entryAt = table + *element;
    CMTVEntryAdapter entry;
    if (!DecodeAt(block, entry, entryAt)) continue;
    const std::uint64_t valueAt = entryAt + entry.ValueOffset();
    CDRMTHeader value;
    if (!DecodeAt(block, value, valueAt)) continue;
    const BlockRuns found = GatherNodeExtents(block, valueAt + value.NodeDistance(), children, budget);
    runs.insert(runs.end(), found.begin(), found.end());
  }
  return runs;
}

BlockRuns GatherNodeExtents(ByteView block, std::uint64_t at, ChildBlocks& children,
                            VisitBudget& budget) {
  BlockRuns runs;
  ChildBlocks found;
  CMTAEntry node;
  if (!DecodeAt(block, node, at)) return runs;
  const std::uint64_t first = at + node.Length();
  CFileDataRunRaw record;
  CMTVEntryAdapter entry;
  CReFSBlockNumber reference;

  if (node.KeyIndexCount() == 0) {
    // Records back to back behind the header; failing that, entries with
    // their references. Each step moves on by at least one structure, so
    // the block ends both scans.
    for (std::uint64_t q = first; budget.Take() && DecodeExtentRecord(block, record, q);
         q += record.Length())
      runs.push_back({record.FirstBlock(), record.BlockCount()});
    if (runs.empty()) {
      for (std::uint64_t q = first; budget.Take() && DecodeChildReference(block, q, entry, reference);
           q += std::uint64_t{entry.EntryLength()} + kInlineReferenceSize)
        found.push_back(reference.Block());
    }
  } else {
    // Elements past the block cannot be read; stop there rather than count
    // to an element count of up to 2^32.
    const std::uint64_t index = at + node.KeyIndexStart();
    const std::uint64_t count = node.KeyIndexCount();
    auto element = [&](std::uint64_t i) -> std::optional<std::uint64_t> {
      const auto offset = block.Read<std::uint32_t>(index + kElementSize * i);
      if (!offset) return std::nullopt;
      return at + *offset;
    };
    // A node is a leaf when any element is an extent record, and an index
    // only when none is.
    for (std::uint64_t i = 0; i < count && index + kElementSize * i < block.size() && budget.Take();
         ++i) {
      const auto entryAt = element(i);
      if (entryAt && DecodeExtentRecord(block, record, *entryAt))
        runs.push_back({record.FirstBlock(), record.BlockCount()});
    }
    if (runs.empty()) {
      for (std::uint64_t i = 0;
           i < count && index + kElementSize * i < block.size() && budget.Take(); ++i) {
        const auto entryAt = element(i);
        if (entryAt && DecodeChildReference(block, *entryAt, entry, reference))
          found.push_back(reference.Block());
      }
    }
  }
  children.insert(children.end(), found.begin(), found.end());
  return runs;
}

}  // namespace refsdig

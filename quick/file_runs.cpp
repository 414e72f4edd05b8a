#include "quick/file_runs.h"

#include "format/block_header.h"
#include "format/block_reference.h"
#include "format/entry_header.h"
#include "format/extent_record.h"
#include "format/extent_table_header.h"
#include "format/node_header.h"
#include "format/table_header.h"

namespace refsdig {
namespace {

constexpr std::uint64_t kElementSize = 4;  // a key index element: a node-relative u32
// Behind each entry of an index node without a key index lies its
// reference; the next entry follows it.
constexpr std::uint64_t kInlineReferenceSize = 24;

// Positions are 64-bit sums of on-disk 32-bit values; one that wraps lies
// nowhere.
std::optional<std::uint64_t> Offset(std::uint64_t base, std::uint64_t offset) {
  if (offset > UINT64_MAX - base) return std::nullopt;
  return base + offset;
}

}  // namespace

BlockRuns FileRunCollector::CollectFileRuns(ByteView block, std::uint64_t table) {
  BlockRuns runs;
  CMTAEntry node;
  if (!DecodeAt(block, node, table)) return runs;
  // The element count is not trusted here: the index end bounds the walk,
  // and so does the block, since no element lies past it.
  for (std::uint64_t i = node.KeyIndexStart(); i <= node.KeyIndexEnd(); i += kElementSize) {
    const std::uint64_t at = table + i;
    if (at >= block.size()) break;
    const auto element = block.Read<std::uint32_t>(at);
    if (!element) continue;
    const std::uint64_t entryAt = table + *element;
    CMTVEntryAdapter entry;
    if (!DecodeAt(block, entry, entryAt)) continue;
    const std::uint64_t valueAt = entryAt + entry.ValueOffset();
    CDRMTHeader value;
    if (!DecodeAt(block, value, valueAt)) continue;
    Append(runs, CollectNodeRuns(block, valueAt + value.NodeDistance()));
  }
  return runs;
}

BlockRuns FileRunCollector::CollectNodeRuns(ByteView block, std::uint64_t at, int depth) {
  BlockRuns runs;
  CMTAEntry node;
  if (!DecodeAt(block, node, at)) return runs;
  CFileDataRunRaw record;
  record.SetBound(context_.BlockCount());
  const std::uint64_t first = at + node.Length();

  if (node.KeyIndexCount() == 0) {
    // Records back to back behind the header; failing that, entries with
    // their references.
    for (std::uint64_t q = first; DecodeAt(block, record, q); q += record.Length())
      runs.push_back({record.FirstBlock(), record.BlockCount()});
    if (!runs.empty()) return runs;
    for (std::uint64_t q = first;;) {
      CMTVEntryAdapter entry;
      CReFSBlockNumber reference;
      reference.SetBound(context_.BlockCount());
      if (!DecodeAt(block, entry, q) || !DecodeAt(block, reference, q + entry.ValueOffset()))
        break;
      Append(runs, CollectChildRuns(reference.Block(), depth));
      const auto next = Offset(q, std::uint64_t{entry.EntryLength()} + kInlineReferenceSize);
      if (!next) break;
      q = *next;
    }
    return runs;
  }

  // Elements past the block cannot be read; stop there rather than count
  // to an element count of up to 2^32.
  const std::uint64_t index = at + node.KeyIndexStart();
  auto element = [&](std::uint64_t i) -> std::optional<std::uint64_t> {
    const auto offset = block.Read<std::uint32_t>(index + kElementSize * i);
    if (!offset) return std::nullopt;
    return at + *offset;
  };
  const std::uint64_t count = node.KeyIndexCount();
  // A node is a leaf when any element is an extent record, and an index
  // only when none is.
  for (std::uint64_t i = 0; i < count && index + kElementSize * i < block.size(); ++i) {
    const auto entryAt = element(i);
    if (entryAt && DecodeAt(block, record, *entryAt))
      runs.push_back({record.FirstBlock(), record.BlockCount()});
  }
  if (!runs.empty()) return runs;
  for (std::uint64_t i = 0; i < count && index + kElementSize * i < block.size(); ++i) {
    const auto entryAt = element(i);
    if (!entryAt) continue;
    CMTVEntryAdapter entry;
    CReFSBlockNumber reference;
    reference.SetBound(context_.BlockCount());
    if (DecodeAt(block, entry, *entryAt) &&
        DecodeAt(block, reference, *entryAt + entry.ValueOffset()))
      Append(runs, CollectChildRuns(reference.Block(), depth));
  }
  return runs;
}

BlockRuns FileRunCollector::CollectChildRuns(std::uint64_t childBlock, int depth) {
  if (depth + 1 > kMaxDepth || !childrenRead_.insert(childBlock).second) return {};
  const BlockRead read = ReadMetadataBlock(context_, childBlock);
  if (!read.buffer) return {};
  const ByteView child = read.buffer->Data();
  CReFSBlockHeader header;
  header.SetBound(context_.BlockCount());
  CMetadataTableHeader table;
  if (!DecodeAt(child, header, 0) || !DecodeAt(child, table, CReFSBlockHeader::kSize)) return {};
  return CollectNodeRuns(child, CReFSBlockHeader::kSize + std::uint64_t{table.Length()}, depth + 1);
}

}  // namespace refsdig

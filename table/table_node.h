// The one table node of a metadata block, walked the same way by both
// searches: the table header, the node header, the live entries through
// the key index, and the remnants of deleted entries in the bytes no live
// entry claims. What an entry means is the search's, told through a
// visitor:
//
//   struct Visitor {
//     EntryVerdict Entry(const TableEntry& entry);  // live or from the slack
//     // an element whose bytes are no entry header, and the rule they broke
//     void OtherElement(std::uint64_t at, const FieldRefusal& why);
//     bool SearchSlack(std::uint64_t node); // after the key index: search the free space?
//   };
//
// The walk owns the loops and their bounds: key index elements end at the
// index end and at the block's end, each entry is offered once however
// many elements name it, and the slack is searched in steps that end at
// the block.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>

#include "format/block_buffer.h"
#include "format/byte_view.h"
#include "format/entry_header.h"
#include "format/geometry.h"
#include "format/node_header.h"
#include "table/free_ranges.h"

namespace refsdig {

// One entry header and where it lies in the block.
struct TableEntry {
  CMTVEntryAdapter header;
  std::uint64_t at = 0;
  // The key's value for keys of 4, 8 or 24 bytes that lie in the block.
  std::optional<std::uint64_t> key;
  // Found in the node's free space: the remnant of a deleted entry.
  bool inSlack = false;

  [[nodiscard]] std::uint64_t KeyAt() const { return at + header.KeyOffset(); }
  [[nodiscard]] std::uint64_t ValueAt() const { return at + header.ValueOffset(); }
};

// What a key value makes of an entry, for both searches alike.
enum class EntryKey {
  DirectoryMetadata,
  VolumeLabel,
  VolumeWide,
  BlockReference,  // a 24-byte reference key; its value names another block
  Other,           // possibly a named entry of a directory or file
};
[[nodiscard]] EntryKey ClassifyKey(const TableEntry& entry);

enum class EntryVerdict {
  Unrecognised,  // its bytes stay free, to be searched as slack
  Recognised,    // its bytes are carved out of the free space
  StopBlock,     // the rest of the block is abandoned
};

enum class TableNodeEnd {
  Decoded,
  Stopped,  // a visitor ended the block early
  TableHeaderRefused,
  NodeHeaderRefused,
};

struct TableNodeHeaders {
  std::uint64_t node = 0;  // where the node header lies in the block
  CMTAEntry header;
};

// The node's headers, or why the block holds no table node: which header
// in `refusal`, the field it broke in `why`.
[[nodiscard]] std::optional<TableNodeHeaders> DecodeTableNodeHeaders(ByteView block,
                                                                     TableNodeEnd& refusal,
                                                                     FieldRefusal& why);

// The entry header at `at` with its key value; none when the header does
// not decode.
[[nodiscard]] std::optional<TableEntry> DecodeTableEntry(ByteView block, std::uint64_t at,
                                                         bool inSlack);
// An entry whose header was decoded already, with its key value.
[[nodiscard]] TableEntry MakeTableEntry(ByteView block, const CMTVEntryAdapter& header,
                                        std::uint64_t at, bool inSlack);

// When a header is refused, `why` says which of its fields broke its rule.
template <class Visitor>
TableNodeEnd WalkTableNode(ByteView block, Visitor& visitor, FieldRefusal& why) {
  TableNodeEnd refusal = TableNodeEnd::Decoded;
  const std::optional<TableNodeHeaders> headers = DecodeTableNodeHeaders(block, refusal, why);
  if (!headers) return refusal;
  const std::uint64_t node = headers->node;
  const CMTAEntry& nodeHeader = headers->header;

  FreeRanges ranges{{CMTAEntry::kSize, nodeHeader.EntryAreaEnd()}};
  // Two elements naming one position would make two sightings of the same
  // bytes; each position is offered once. Blocks are 16 KiB, so every
  // position that can hold an entry has its bit.
  std::bitset<kMetadataBlockSize> offered;
  constexpr std::uint64_t kElementSize = 4;  // a node-relative u32
  const std::uint64_t index = node + nodeHeader.KeyIndexStart();
  const std::uint64_t indexEnd = node + nodeHeader.KeyIndexEnd();
  // An element past the block cannot be read, nor can any after it.
  for (std::uint64_t i = 0, j = index;
       i < nodeHeader.KeyIndexCount() && j <= indexEnd && j < block.size();
       ++i, j += kElementSize) {
    const auto element = block.Read<std::uint32_t>(j);
    if (!element) continue;
    const std::uint64_t at = node + *element;
    if (at < offered.size()) {
      if (offered.test(at)) continue;
      offered.set(at);
    }
    CMTVEntryAdapter header;
    if (!DecodeAt(block, header, at)) {
      visitor.OtherElement(at, header.Why());
      continue;
    }
    const TableEntry entry = MakeTableEntry(block, header, at, false);
    const EntryVerdict verdict = visitor.Entry(entry);
    if (verdict == EntryVerdict::StopBlock) return TableNodeEnd::Stopped;
    if (verdict == EntryVerdict::Recognised)
      CarveRange(ranges, *element, entry.header.EntryLength());
  }
  if (!visitor.SearchSlack(node)) return TableNodeEnd::Decoded;

  bool stopped = false;
  ScanFreeRanges(ranges, block, node, [&](const CMTVEntryAdapter& candidate, std::uint64_t at) {
    stopped = visitor.Entry(MakeTableEntry(block, candidate, at, true)) == EntryVerdict::StopBlock;
    return !stopped;
  });
  return stopped ? TableNodeEnd::Stopped : TableNodeEnd::Decoded;
}

template <class Visitor>
TableNodeEnd WalkTableNode(ByteView block, Visitor& visitor) {
  FieldRefusal why;
  return WalkTableNode(block, visitor, why);
}

}  // namespace refsdig

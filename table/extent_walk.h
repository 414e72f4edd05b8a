// The shape of a file's extent tree inside one block, walked the same way
// by both searches: the extent table of a file record leads to extent
// nodes; a node is a leaf of extent records, or, when none of its elements
// is a record, an index of child extent blocks. What is done with records
// and children is the visitor's:
//
//   struct Visitor {
//     bool Visit();                               // false: stop (a budget)
//     void Record(std::uint64_t first, std::uint64_t count);
//     void Child(std::uint64_t block);
//     // optional: a record whose run ends past `bound`, and how
//     void RecordPastBound(const FieldRefusal& why);
//   };
//
// Positions are unsigned 64-bit and every loop ends at the block's end,
// whatever counts and index ends the node claims.
#pragma once

#include <cstdint>
#include <optional>

#include "format/block_buffer.h"
#include "format/block_reference.h"
#include "format/byte_view.h"
#include "format/entry_header.h"
#include "format/extent_record.h"
#include "format/extent_table_header.h"
#include "format/node_header.h"

namespace refsdig {

namespace extent_walk {
constexpr std::uint64_t kElementSize = 4;  // a key index element: a node-relative u32
// Behind each entry of an index node without a key index lies its
// reference; the next entry follows it.
constexpr std::uint64_t kInlineReferenceSize = CReFSBlockNumber::kSize;
}  // namespace extent_walk

namespace extent_walk {
// Where the elements of a key index end, from its end field. Volumes that
// Windows formats store the end itself, one past the last element (the
// 3.14 pages of our fixtures: start + 4 x count); older writers stored the
// last element's own position. The end is read as the former unless the
// count says the latter, so that the bytes just past the array are never
// taken for an element.
constexpr std::uint64_t ElementsEnd(std::uint64_t start, std::uint64_t count, std::uint64_t end) {
  const bool lastElement = count != 0 && end >= start && end - start == kElementSize * (count - 1);
  return lastElement ? end + kElementSize : end;
}

template <class Visitor>
void NotePastBound(const CFileDataRunRaw& record, Visitor& visitor) {
  if constexpr (requires { visitor.RecordPastBound(record.Why()); })
    if (record.IsPastBound()) visitor.RecordPastBound(record.Why());
}
}  // namespace extent_walk

// The extent node at `at`. `bound` limits extent ends and child block
// numbers (0: none known).
template <class Visitor>
void WalkExtentNode(ByteView block, std::uint64_t at, std::uint64_t bound, Visitor& visitor) {
  using extent_walk::kElementSize;
  CMTAEntry node;
  if (!DecodeAt(block, node, at)) return;
  const std::uint64_t first = at + node.Length();
  CFileDataRunRaw record;
  record.SetBound(bound);
  CMTVEntryAdapter entry;
  CReFSBlockNumber reference;
  reference.SetBound(bound);
  auto child = [&](std::uint64_t entryAt) {
    return DecodeAt(block, entry, entryAt) &&
           DecodeAt(block, reference, entryAt + entry.ValueOffset());
  };
  bool leaf = false;

  if (node.KeyIndexCount() == 0) {
    // Records back to back behind the header; failing that, entries with
    // their references. Each step moves on by at least one structure, so
    // the block ends both scans.
    for (std::uint64_t q = first; visitor.Visit() && DecodeAt(block, record, q);
         q += record.Length()) {
      visitor.Record(record.FirstBlock(), record.BlockCount());
      leaf = true;
    }
    extent_walk::NotePastBound(record, visitor);
    if (leaf) return;
    for (std::uint64_t q = first; visitor.Visit() && child(q);
         q += std::uint64_t{entry.EntryLength()} + extent_walk::kInlineReferenceSize)
      visitor.Child(reference.Block());
    return;
  }

  // Elements past the block cannot be read; stop there rather than count
  // to an element count of up to 2^32.
  const std::uint64_t index = at + node.KeyIndexStart();
  const std::uint64_t count = node.KeyIndexCount();
  auto element = [&](std::uint64_t i) -> std::optional<std::uint64_t> {
    const auto offset = block.Read<std::uint32_t>(index + kElementSize * i);
    if (!offset) return std::nullopt;
    return at + *offset;
  };
  auto inside = [&](std::uint64_t i) {
    return i < count && index + kElementSize * i < block.size();
  };
  for (std::uint64_t i = 0; inside(i) && visitor.Visit(); ++i) {
    const auto entryAt = element(i);
    if (entryAt && DecodeAt(block, record, *entryAt)) {
      visitor.Record(record.FirstBlock(), record.BlockCount());
      leaf = true;
    } else if (entryAt) {
      extent_walk::NotePastBound(record, visitor);
    }
  }
  if (leaf) return;
  for (std::uint64_t i = 0; inside(i) && visitor.Visit(); ++i) {
    const auto entryAt = element(i);
    if (entryAt && child(*entryAt)) visitor.Child(reference.Block());
  }
}

// The extent table at `table` (a file record's position plus its header
// length): each element's value leads to one extent node.
template <class Visitor>
void WalkExtentTable(ByteView block, std::uint64_t table, std::uint64_t bound, Visitor& visitor) {
  CMTAEntry node;
  if (!DecodeAt(block, node, table)) return;
  // The element count is not trusted here: the index end bounds the walk,
  // and so does the block, since no element lies past it.
  const std::uint64_t start = node.KeyIndexStart();
  const std::uint64_t end =
      extent_walk::ElementsEnd(start, node.KeyIndexCount(), node.KeyIndexEnd());
  for (std::uint64_t i = start; i < end; i += extent_walk::kElementSize) {
    const std::uint64_t at = table + i;
    if (at >= block.size() || !visitor.Visit()) break;
    const auto element = block.Read<std::uint32_t>(at);
    if (!element) continue;
    const std::uint64_t entryAt = table + *element;
    CMTVEntryAdapter entry;
    if (!DecodeAt(block, entry, entryAt)) continue;
    const std::uint64_t valueAt = entryAt + entry.ValueOffset();
    CDRMTHeader value;
    if (!DecodeAt(block, value, valueAt)) continue;
    WalkExtentNode(block, valueAt + value.NodeDistance(), bound, visitor);
  }
}

}  // namespace refsdig

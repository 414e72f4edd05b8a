/*
 * Reads a block front to back: the table header behind the block header gives the node's start,
 * and the node header gives the key index, whose elements lead to the live entries. DecodeEntry
 * turns each entry into result nodes or scheduled blocks. The bytes of recognised entries are
 * carved out of the free ranges, so ScanSlack has to run last, feeding what remains to the same
 * DecodeEntry as deleted.
 */
#include "format/block_reference.h"
#include "format/node_header.h"
#include "format/table_header.h"
#include "quick/table_decoder.h"

namespace refsdig {
namespace {

constexpr std::uint64_t kTableHeaderAt = CReFSBlockHeader::kSize;
constexpr std::uint64_t kFirstEntryInNode = CMTAEntry::kSize;  // the entry area follows the header
constexpr std::uint64_t kElementSize = 4;

}  // namespace

Status TableBlockDecoder::DecodeTableBlock(const CReFSBlockHeader& header, ByteView block,
                                           std::uint32_t deleted) {
  CMetadataTableHeader table;
  if (!DecodeAt(block, table, kTableHeaderAt)) return kTableHeaderInvalid;
  const std::uint64_t node = kTableHeaderAt + table.Length();
  CMTAEntry nodeHeader;
  if (!DecodeAt(block, nodeHeader, node)) return kNodeHeaderInvalid;

  // Starts as the whole entry area, in offsets from the node like the index elements, not from the
  // block.
  FreeRanges ranges{{kFirstEntryInNode, nodeHeader.EntryAreaEnd()}};
  const std::uint64_t index = node + nodeHeader.KeyIndexStart();
  const std::uint64_t indexEnd = node + nodeHeader.KeyIndexEnd();
  bool stop = false;
  // An element past the block cannot be read, nor can any after it.
  for (std::uint64_t i = 0, j = index;
       i < nodeHeader.KeyIndexCount() && j <= indexEnd && j < block.size();
       ++i, j += kElementSize) {
    const auto element = block.Read<std::uint32_t>(j);
    if (!element) continue;
    const std::uint64_t at = node + *element;
    CMTVEntryAdapter entry;
    if (!DecodeAt(block, entry, at)) continue;
    const std::int32_t recognised = DecodeEntry(block, entry, at, header, deleted, stop);
    // Also skips the slack scan, so nothing more of this block is decoded.
    if (stop) return kOk;
    if (recognised) CarveRange(ranges, *element, entry.EntryLength());
  }
  ScanSlack(ranges, header, block, node, stop);
  return kOk;
}

bool TableBlockDecoder::ScheduleReference(ByteView block, std::uint64_t at,
                                          std::uint32_t deleted) {
  CReFSBlockNumber reference;
  // Set before the decode, because nothing after it checks the block number.
  reference.SetBound(context_.BlockCount());
  if (!DecodeAt(block, reference, at)) return false;
  context_.queue.Schedule(reference.Block(), deleted);
  return true;
}

std::int32_t TableBlockDecoder::DecodeEntry(ByteView block, const CMTVEntryAdapter& entry,
                                            std::uint64_t at, const CReFSBlockHeader& header,
                                            std::uint32_t deleted, bool& stop) {
  const std::uint64_t key = at + entry.KeyOffset();
  const std::uint64_t value = at + entry.ValueOffset();
  std::optional<std::uint64_t> keyValue;
  // A 4-byte key is widened to 64 bits; of a 24-byte key only the first 8 bytes count. Other
  // lengths leave keyValue empty and go straight to the name path.
  switch (entry.KeyLength()) {
    case 4: {
      if (const auto v = block.Read<std::uint32_t>(key)) keyValue = *v;
      break;
    }
    case 8:
    case 24: keyValue = block.Read<std::uint64_t>(key); break;
    default: break;
  }

  if (keyValue) {
    // A deleted label is not decoded as one; it falls through to the general path at the end.
    if (*keyValue == kKeyVolumeLabel && deleted == 0) return DecodeVolumeLabel(block, entry, at);
    if (*keyValue == kKeyDirectoryMetadata) {
      DecodeDirectoryEntry(block, value, deleted, stop);
      return 1;
    }
    for (const std::uint64_t ignored : kKeysIgnored)
      if (*keyValue == ignored) return 1;
    // With a 4- or 8-byte key the same value takes the general path. Here the entry counts as
    // recognised even if its reference does not decode.
    if (*keyValue == kKeyBlockReference && entry.KeyLength() == 24) {
      ScheduleReference(block, value, deleted);
      return 1;
    }
  }

  // Any other entry may name a file or a sub-directory, and its value may
  // refer to another block: this is what leads from the object table to
  // every table, and from index nodes to their children.
  const std::int32_t named = DecodeNamedEntry(entry, block, key, header.ObjectId(), deleted);
  // Runs whether or not a name was found, since one entry can yield both.
  return ScheduleReference(block, value, deleted) ? 1 : named;
}

void TableBlockDecoder::ScanSlack(const FreeRanges& ranges, const CReFSBlockHeader& header,
                                  ByteView block, std::uint64_t node, bool& stop) {
  ScanFreeRanges(ranges, block, node, [&](const CMTVEntryAdapter& candidate, std::uint64_t at) {
    // The fixed 1 marks these finds as deleted even in a live block.
    DecodeEntry(block, candidate, at, header, 1, stop);
    return !stop;
  });
}

}  // namespace refsdig

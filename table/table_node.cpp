#include "table/table_node.h"

#include "format/block_header.h"
#include "format/table_header.h"
#include "table/table_keys.h"

namespace refsdig {
namespace {

constexpr std::uint64_t kTableHeaderAt = CReFSBlockHeader::kSize;

// A 4-byte key is widened, and of a 24-byte key only the first 8 bytes count. A key without a
// value ends up as EntryKey::Other.
std::optional<std::uint64_t> ReadKeyValue(ByteView block, const CMTVEntryAdapter& header,
                                          std::uint64_t key) {
  switch (header.KeyLength()) {
    case 4:
      if (const auto value = block.Read<std::uint32_t>(key)) return *value;
      return std::nullopt;
    case 8:
    case 24: return block.Read<std::uint64_t>(key);
    default: return std::nullopt;
  }
}

}  // namespace

EntryKey ClassifyKey(const TableEntry& entry) {
  if (!entry.key) return EntryKey::Other;
  const std::uint64_t key = *entry.key;
  if (key == kKeyDirectoryMetadata) return EntryKey::DirectoryMetadata;
  if (key == kKeyVolumeLabel) return EntryKey::VolumeLabel;
  for (const std::uint64_t volumeWide : kKeysVolumeWide)
    if (key == volumeWide) return EntryKey::VolumeWide;
  // The value alone would also fit a 4- or 8-byte key; such an entry stays Other.
  if (key == kKeyBlockReference && entry.header.KeyLength() == kBlockReferenceKeyLength)
    return EntryKey::BlockReference;
  return EntryKey::Other;
}

std::optional<TableNodeHeaders> DecodeTableNodeHeaders(ByteView block, TableNodeEnd& refusal,
                                                       FieldRefusal& why) {
  CMetadataTableHeader table;
  if (!DecodeAt(block, table, kTableHeaderAt)) {
    refusal = TableNodeEnd::TableHeaderRefused;
    why = table.Why();
    return std::nullopt;
  }
  TableNodeHeaders headers;
  headers.node = kTableHeaderAt + table.Length();
  if (!DecodeAt(block, headers.header, headers.node)) {
    refusal = TableNodeEnd::NodeHeaderRefused;
    why = headers.header.Why();
    return std::nullopt;
  }
  return headers;
}

std::optional<TableEntry> DecodeTableEntry(ByteView block, std::uint64_t at, bool inSlack) {
  CMTVEntryAdapter header;
  if (!DecodeAt(block, header, at)) return std::nullopt;
  return MakeTableEntry(block, header, at, inSlack);
}

TableEntry MakeTableEntry(ByteView block, const CMTVEntryAdapter& header, std::uint64_t at,
                          bool inSlack) {
  TableEntry entry;
  entry.header = header;
  entry.at = at;
  entry.inSlack = inSlack;
  // KeyAt() adds the header's key offset to `at`, so both must be set before this.
  entry.key = ReadKeyValue(block, header, entry.KeyAt());
  return entry;
}

}  // namespace refsdig

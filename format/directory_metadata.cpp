/*
 * Walks a directory's metadata value from its table header through the directory header to the
 * embedded node, and from that node's first index element to the name info. Each step gives the
 * position or length the next one needs, and the first refusal ends the walk with no result.
 * Positions are offsets from the start of the block, so a refusal can name where the field lies.
 */
#include "format/directory_metadata.h"

#include "format/block_buffer.h"
#include "format/block_header.h"
#include "format/node_header.h"
#include "format/table_header.h"

namespace refsdig {
namespace {

constexpr std::uint64_t kDirectoryHeaderAt = CDirMTHeaderData::kValueOffset;
// 40 + 128 = 168, so a value at 1,000 has its directory header at 1,040 and its name node at
// 1,168.
constexpr std::uint64_t kNameNodeAt = kDirectoryHeaderAt + CDirMTHeaderData::kSize;
constexpr std::uint32_t kNameNodeElements = 2;
constexpr char kNameNode[] = "name node";

}  // namespace

std::optional<DirectoryMetadata> DecodeDirectoryMetadata(ByteView block, std::uint64_t value,
                                                         FieldRefusal* why) {
  // Returns nullopt, so each failed step can store its reason and leave in one statement.
  const auto refuse = [why](const FieldRefusal& refusal) {
    if (why) *why = refusal;
    return std::nullopt;
  };
  CMetadataTableHeader table;
  DirectoryMetadata metadata;
  if (!DecodeAt(block, table, value)) return refuse(table.Why());
  if (!DecodeAt(block, metadata.directory, value + kDirectoryHeaderAt))
    return refuse(metadata.directory.Why());
  // Only the long table header opens a directory's metadata; a short one
  // passes the header's own rule.
  if (table.Marker() != table_header::kLongMarker)
    return refuse({CMetadataTableHeader::kStructure, "marker",
                   "40, the long form that opens a directory's metadata", table.Marker(),
                   value + CMetadataTableHeader::kMarkerAt});
  const std::uint64_t node = value + kNameNodeAt;
  CMTAEntry nameNode;
  if (!DecodeAt(block, nameNode, node)) return refuse(nameNode.Why());
  if (nameNode.KeyIndexCount() != kNameNodeElements)
    return refuse({kNameNode, "key index count", "2", nameNode.KeyIndexCount(),
                   node + CMTAEntry::kKeyIndexCountAt});
  // Both the index start and the element read there count from the node. For a node at 1,168, an
  // index start of 512 reads at 1,680, and an element of 32 puts the name entry at 1,200.
  const auto first = block.Read<std::uint32_t>(node + nameNode.KeyIndexStart());
  if (!first)
    return refuse({kNameNode, "key index start", "an index inside the block",
                   nameNode.KeyIndexStart(), node + CMTAEntry::kKeyIndexStartAt});
  const std::uint64_t nameEntry = node + *first;
  CReFSDirNameInfoHeader nameHeader;
  if (!DecodeAt(block, nameHeader, nameEntry)) return refuse(nameHeader.Why());
  // The entry header supplies both the length and the offset of the name info, so the length is
  // handed over before the decode.
  metadata.nameInfo.SetLength(nameHeader.ValueLength());
  if (!DecodeAt(block, metadata.nameInfo, nameEntry + nameHeader.ValueOffset()))
    return refuse(metadata.nameInfo.Why());
  return metadata;
}

std::optional<DirectoryMetadata> DecodeDirectoryMetadataOf(ByteView block, std::uint64_t value,
                                                           std::uint64_t tableObject,
                                                           const RefusalPlace& refusals) {
  FieldRefusal why;
  std::optional<DirectoryMetadata> metadata = DecodeDirectoryMetadata(block, value, &why);
  // Below the first user directory id the result is still none, but no damage is counted.
  if (!metadata && tableObject >= kFirstUserDirectoryId)
    refusals.Refused(DamageKind::DirectoryMetadata, why);
  return metadata;
}

}  // namespace refsdig

/*
 * Follows a chain of offsets through one metadata value: table header, directory header, embedded
 * node, name entry, and finally the name value. Each step decodes against the whole block, so an
 * offset leading outside it ends the walk with no result. The second function adds damage counting
 * on top of the first.
 */
#include "format/directory_metadata.h"

#include "format/block_buffer.h"
#include "format/block_header.h"
#include "format/node_header.h"
#include "format/table_header.h"

namespace refsdig {
namespace {

constexpr std::uint64_t kDirectoryHeaderAt = CDirMTHeaderData::kValueOffset;
// 40 + 128 = 168 bytes into the value.
constexpr std::uint64_t kNameNodeAt = kDirectoryHeaderAt + CDirMTHeaderData::kSize;
constexpr std::uint32_t kNameNodeElements = 2;
// Only the long table header opens a directory's metadata: more than 40
// bytes, announced by 40 at offset 4.
constexpr std::uint32_t kLongTableHeaderMinimum = 40;
constexpr std::uint16_t kLongTableHeaderMarker = 40;

}  // namespace

std::optional<DirectoryMetadata> DecodeDirectoryMetadata(ByteView block, std::uint64_t value) {
  CMetadataTableHeader table;
  DirectoryMetadata metadata;
  if (!DecodeAt(block, table, value) ||
      !DecodeAt(block, metadata.directory, value + kDirectoryHeaderAt))
    return std::nullopt;
  if (table.Length() < kLongTableHeaderMinimum || table.Marker() != kLongTableHeaderMarker)
    return std::nullopt;
  const std::uint64_t node = value + kNameNodeAt;
  CMTAEntry nameNode;
  if (!DecodeAt(block, nameNode, node) || nameNode.KeyIndexCount() != kNameNodeElements)
    return std::nullopt;
  // The first key index slot holds the name entry's offset, counted from the node rather than from
  // the value or the block.
  const auto first = block.Read<std::uint32_t>(node + nameNode.KeyIndexStart());
  if (!first) return std::nullopt;
  const std::uint64_t nameEntry = node + *first;
  CReFSDirNameInfoHeader nameHeader;
  if (!DecodeAt(block, nameHeader, nameEntry)) return std::nullopt;
  // The name value has no fixed length here, so its entry header must supply one before the
  // decode.
  metadata.nameInfo.SetLength(nameHeader.ValueLength());
  if (!DecodeAt(block, metadata.nameInfo, nameEntry + nameHeader.ValueOffset()))
    return std::nullopt;
  return metadata;
}

std::optional<DirectoryMetadata> DecodeDirectoryMetadataOf(ByteView block, std::uint64_t value,
                                                           std::uint64_t tableObject,
                                                           const RefusalPlace& refusals) {
  std::optional<DirectoryMetadata> metadata = DecodeDirectoryMetadata(block, value);
  // Tables below 0x701, such as the root's 0x600, still return none but are not counted.
  if (!metadata && tableObject >= kFirstUserDirectoryId)
    refusals.Refused(DamageKind::DirectoryMetadata);
  return metadata;
}

}  // namespace refsdig

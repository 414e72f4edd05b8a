// A directory's metadata value (the value of its key 0x10 entry): a table
// header, the directory header, then an embedded node whose first element
// is the name-info entry with the parent and the name.
#pragma once

#include <cstdint>
#include <optional>

#include "format/byte_view.h"
#include "format/directory_header.h"
#include "format/name_info.h"
#include "interface/damage_counts.h"

namespace refsdig {

struct DirectoryMetadata {
  CDirMTHeaderData directory;      // times, attributes, object identifier
  CReFSDirNameInfoValue nameInfo;  // parent object identifier and name
};

// The metadata value at `value` of `block`; none when any part of it lies
// outside the block or is refused, and then `why`, when given, says which.
std::optional<DirectoryMetadata> DecodeDirectoryMetadata(ByteView block, std::uint64_t value,
                                                         FieldRefusal* why = nullptr);

// The same for an entry of the table of `tableObject`, counting a refusal
// as damage where it is one: the root's table holds metadata of the root,
// which names no directory of its own and is refused by rule.
std::optional<DirectoryMetadata> DecodeDirectoryMetadataOf(ByteView block, std::uint64_t value,
                                                           std::uint64_t tableObject,
                                                           const RefusalPlace& refusals);

}  // namespace refsdig

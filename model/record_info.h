// What a directory's metadata or a file's record says of the item, in the
// form its node's properties keep. Both searches make their nodes from
// these fields alike; what differs between them (the deleted flag, the
// runs, the parent) each sets itself, and each hands the name to the
// properties, which keep it in their own allocation.
#pragma once

#include <cstdint>

#include "format/directory_header.h"
#include "format/file_record.h"
#include "model/refs_file_properties.h"

namespace refsdig {

// Read-only, hidden, system, directory and archive: the attribute bits a
// node keeps of what the volume records.
constexpr std::uint8_t kKeptAttributes = 0x37;

// Attributes with the directory bit set, size 0 and the four times.
[[nodiscard]] ReFSFileInfo DirectoryFieldsOf(const CDirMTHeaderData& directory);
// Size, attributes and the four times of an accepted file record.
[[nodiscard]] ReFSFileInfo FileFieldsOf(const CFileEntryHeaderData& record);

}  // namespace refsdig

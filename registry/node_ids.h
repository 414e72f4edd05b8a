// The node identifiers of decoded directory and file records. The record
// parsers know nothing of the registry; the identifier of what they decoded
// is asked for here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "format/directory_header.h"
#include "format/file_record.h"
#include "registry/id_registry.h"

namespace refsdig {

// The directory's node, by its object identifier. None for a header that
// was not accepted (it must not take an identifier) or when memory is
// short.
[[nodiscard]] std::optional<std::uint64_t> GetNodeId(const CDirMTHeaderData& header,
                                                     IdRegistry& ids) noexcept;

// The file's node, by its directory, its record value and `name`, the UTF-8
// name from the file's entry key. None as above.
[[nodiscard]] std::optional<std::uint64_t> GetNodeId(const CFileEntryHeaderData& record,
                                                     std::string_view name,
                                                     IdRegistry& ids) noexcept;

}  // namespace refsdig

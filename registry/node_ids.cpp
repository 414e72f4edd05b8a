/*
 * Asks the registry for the node of a decoded directory or file; validity is tested first because
 * a lookup there also creates what it does not find.
 */
#include "registry/node_ids.h"

namespace refsdig {

std::optional<std::uint64_t> GetNodeId(const CDirMTHeaderData& header, IdRegistry& ids) noexcept {
  if (!header.IsValid()) return std::nullopt;
  return ids.NodeIdForObject(header.ObjectId());
}

std::optional<std::uint64_t> GetNodeId(const CFileEntryHeaderData& record, std::string_view name,
                                       IdRegistry& ids) noexcept {
  if (!record.IsValid()) return std::nullopt;
  return ids.FileNodeId(record.DirectoryObjectId(), record.RecordValue(), name);
}

}  // namespace refsdig

#include "model/record_info.h"

#include "refsdig/file_properties.h"

namespace refsdig {

std::optional<ReFSFileInfo> DirectoryInfoOf(const CDirMTHeaderData& directory,
                                            std::string_view name) {
  ReFSFileInfo info;
  if (!info.AssignName(name)) return std::nullopt;
  info.Size = 0;
  info.Attributes = (directory.Attributes() & kKeptAttributes) | kAttributeDirectory;
  info.CreationTime = directory.CreationTime();
  info.ModificationTime = directory.ModificationTime();
  info.ChangeTime = directory.ChangeTime();
  info.AccessTime = directory.AccessTime();
  return info;
}

std::optional<ReFSFileInfo> FileInfoOf(const CFileEntryHeaderData& record, std::string_view name) {
  ReFSFileInfo info;
  if (!info.AssignName(name)) return std::nullopt;
  info.Size = record.FileSize();
  info.Attributes = record.Attributes() & kKeptAttributes;
  info.CreationTime = record.CreationTime();
  info.ModificationTime = record.ModificationTime();
  info.ChangeTime = record.ChangeTime();
  info.AccessTime = record.AccessTime();
  return info;
}

}  // namespace refsdig

/*
 * Copies sizes, attributes and times from parsed volume metadata into a fresh ReFSFileInfo, whose
 * remaining fields keep their defaults.
 */
#include "model/record_info.h"

#include "refsdig/file_properties.h"

namespace refsdig {

ReFSFileInfo DirectoryFieldsOf(const CDirMTHeaderData& directory) {
  ReFSFileInfo info;
  info.Size = 0;
  // The directory bit is added after masking, so it is set even when the volume's attributes lack
  // it.
  info.Attributes = (directory.Attributes() & kKeptAttributes) | kAttributeDirectory;
  info.CreationTime = directory.CreationTime();
  info.ModificationTime = directory.ModificationTime();
  info.ChangeTime = directory.ChangeTime();
  info.AccessTime = directory.AccessTime();
  return info;
}

ReFSFileInfo FileFieldsOf(const CFileEntryHeaderData& record) {
  ReFSFileInfo info;
  info.Size = record.FileSize();
  // Bits outside the mask are dropped: 0x820 becomes 0x20.
  info.Attributes = record.Attributes() & kKeptAttributes;
  info.CreationTime = record.CreationTime();
  info.ModificationTime = record.ModificationTime();
  info.ChangeTime = record.ChangeTime();
  info.AccessTime = record.AccessTime();
  return info;
}

}  // namespace refsdig

/*
 * Decodes a file record, accepting it only when its opening length and marker fit the table header
 * rule and it names the directory whose table is being read.
 */
#include "format/file_record.h"

#include "format/block_buffer.h"
#include "format/table_header.h"

namespace refsdig {

std::int32_t CFileEntryHeaderData::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  const bool length = IsTableHeaderLength(Length(), FieldAt<std::uint16_t, kMarkerAt>(bytes_));
  valid_ = length && DirectoryObjectId() == expectedDirectory_ ? 1 : 0;
  return valid_;
}

std::optional<CFileEntryHeaderData> DecodeFileRecordOf(ByteView block, std::uint64_t at,
                                                       std::uint64_t directoryObject,
                                                       const RefusalPlace& refusals) {
  CFileEntryHeaderData record;
  // The expected directory starts at 0, so it must be set before DecodeAt, which compares against
  // it.
  record.SetExpectedDirectory(directoryObject);
  if (!DecodeAt(block, record, at)) {
    refusals.Refused(DamageKind::FileRecord);
    return std::nullopt;
  }
  return record;
}

}  // namespace refsdig

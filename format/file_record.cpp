/*
 * Decodes a file's record and refuses one whose length and marker disagree or that names another
 * directory, which is why DecodeFileRecordOf sets the expected directory before it decodes.
 */
#include "format/file_record.h"

#include "format/block_buffer.h"
#include "format/table_header.h"

namespace refsdig {

FieldRefusal CFileEntryHeaderData::BrokenRule() const {
  // Judged first, so a record that also names the wrong directory is reported for its length or
  // marker.
  if (FieldRefusal length =
          TableHeaderLengthRefusal(kStructure, Length(), FieldAt<std::uint16_t, kMarkerAt>(bytes_),
                                   DecodedAt(), kLengthAt, kMarkerAt);
      length.IsRefusal())
    return length;
  // Without SetExpectedDirectory this compares with 0, and a record naming any other object is
  // refused.
  if (DirectoryObjectId() != expectedDirectory_)
    return Refusal(kStructure, "directory object id", kDirectoryObjectIdAt, DirectoryObjectId(),
                   "the object id of the table it lies in");
  return {};
}

std::int32_t CFileEntryHeaderData::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  valid_ = BrokenRule().IsRefusal() ? 0 : 1;
  return valid_;
}

std::optional<CFileEntryHeaderData> DecodeFileRecordOf(ByteView block, std::uint64_t at,
                                                       std::uint64_t directoryObject,
                                                       const RefusalPlace& refusals) {
  CFileEntryHeaderData record;
  record.SetExpectedDirectory(directoryObject);
  if (!DecodeAt(block, record, at)) {
    refusals.Refused(DamageKind::FileRecord, record.Why());
    return std::nullopt;
  }
  return record;
}

}  // namespace refsdig

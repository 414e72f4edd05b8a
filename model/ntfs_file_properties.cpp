/*
 * Holds an NTFS file's name, mark and pair list, and moves them to and from a byte stream. Save
 * and Load go through the same fields in the same order, so a change to one needs the same change
 * to the other. Load answers 0 at the first short read, and what was read before it stays in the
 * object.
 */
#include "model/ntfs_file_properties.h"

#include <new>

#include "model/name_field.h"
#include "model/saved_form.h"

namespace refsdig {

void CNTFSFileProperties::SetName(const char* name) {
  name_field::Set(name, name_field::Counting::WithNul, name_, nameLength_);
}

std::uint8_t CNTFSFileProperties::ExchangeMark(std::uint8_t mark) {
  const std::uint8_t previous = mark_;
  mark_ = mark;
  return previous;
}

std::int32_t CNTFSFileProperties::Save(IByteStream* stream) {
  if (!stream) return 0;
  using saved_form::Write;
  name_field::Save(*stream, name_.get(), nameLength_);
  SaveSizeToDeleted(*stream);
  Write(*stream, extraValue64_);
  SavePresentRunBlob(runs_.get(), *stream);
  const std::uint64_t count = pairList_ ? pairList_->size() : 0;
  Write(*stream, count);
  if (pairList_) {
    for (const ValuePair& pair : *pairList_) {
      Write(*stream, pair.First);
      Write(*stream, pair.Second);
    }
  }
  return 1;
}

std::int32_t CNTFSFileProperties::Load(IByteStream* stream) {
  if (!stream) return 0;
  using saved_form::Read;
  // The mark is not part of the saved form, so a loaded object starts unmarked.
  mark_ = 0;
  std::uint64_t count = 0;
  if (!name_field::Load(*stream, name_field::OnEmpty::KeepName, name_, nameLength_) ||
      !LoadSizeToDeleted(*stream) || !Read(*stream, extraValue64_) ||
      !LoadPresentRunBlob(*stream, runs_) || !Read(*stream, count))
    return 0;
  pairList_.reset();
  if (count == 0) return 1;
  try {
    // The count comes from the host's file: no room is reserved for it,
    // the list grows only by pairs actually delivered.
    std::vector<ValuePair> pairs;
    bool complete = true;
    for (std::uint64_t i = 0; i < count; ++i) {
      ValuePair pair;
      if (!Read(*stream, pair.First) || !Read(*stream, pair.Second)) {
        // Whole pairs read before the data ended are still kept: a count of 5 with data for 2
        // leaves 2 pairs and the result 0.
        complete = false;
        break;
      }
      pairs.push_back(pair);
    }
    pairList_ = std::move(pairs);
    return complete ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // namespace refsdig

/*
 * Sets, saves and loads a FAT file's properties, leaving the name to the shared name helpers. The
 * two extra values lie between the shared fields and the runs in the saved form.
 */
#include "model/fat_file_properties.h"

#include "model/name_field.h"
#include "model/saved_form.h"

namespace refsdig {

void CFATFileProperties::SetName(const char* name) {
  name_field::Set(name, name_field::Counting::WithoutNul, name_, nameLength_);
}

std::int32_t CFATFileProperties::Save(IByteStream* stream) {
  if (!stream) return 0;
  using saved_form::Write;
  name_field::Save(*stream, name_.get(), nameLength_);
  SaveSizeToDeleted(*stream);
  Write(*stream, extraValue1_);
  Write(*stream, extraValue2_);
  SavePresentRunBlob(runs_.get(), *stream);
  return 1;
}

std::int32_t CFATFileProperties::Load(IByteStream* stream) {
  if (!stream) return 0;
  using saved_form::Read;
  // The operands run left to right in the order Save wrote them, and the first failure skips the
  // rest, leaving the object partly loaded.
  const bool complete =
      name_field::Load(*stream, name_field::OnEmpty::ClearName, name_, nameLength_) &&
      LoadSizeToDeleted(*stream) && Read(*stream, extraValue1_) && Read(*stream, extraValue2_) &&
      LoadPresentRunBlob(*stream, runs_);
  return complete ? 1 : 0;
}

}  // namespace refsdig

/*
 * Saves and loads the six shared fields in one fixed order, which both methods must keep.
 */
#include "model/common_file_properties.h"

#include "model/saved_form.h"

namespace refsdig {
void CCommonFileProperties::SaveSizeToDeleted(IByteStream& stream) const {
  using saved_form::Write;
  Write(stream, size_);
  Write(stream, attributes_);
  Write(stream, creation_);
  Write(stream, modification_);
  Write(stream, access_);
  Write(stream, deleted_);
}

bool CCommonFileProperties::LoadSizeToDeleted(IByteStream& stream) {
  using saved_form::Read;
  // Stops at the first failed read: fields already read keep their new values, later ones their
  // old.
  return Read(stream, size_) && Read(stream, attributes_) && Read(stream, creation_) &&
         Read(stream, modification_) && Read(stream, access_) && Read(stream, deleted_);
}

}  // namespace refsdig

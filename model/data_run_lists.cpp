#include "model/data_run_lists.h"

namespace refsdig {

void CResidentNTFSDataRunList::Save(IByteStream* stream) {
  if (!stream) return;
  SaveRuns(*stream);
  stream->WriteBytes(&residentValue_, sizeof residentValue_);
}

void CResidentNTFSDataRunList::Load(IByteStream* stream) {
  if (!stream) return;
  // After a short read the stream no longer lines up with the saved form.
  if (LoadRuns(*stream)) ReadField(*stream, residentValue_);
}

}  // namespace refsdig

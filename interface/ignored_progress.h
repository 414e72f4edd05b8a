// Lets a search run under another one's progress object: pause and stop are
// passed through, reports are dropped.
#pragma once

#include "refsdig/progress.h"

namespace refsdig {

class CIgnoredProgress final : public IProgress {
 public:
  explicit CIgnoredProgress(IProgress* wrapped) : Wrapped(wrapped) {}

  std::int32_t ReportProgress(ProgressReport*) override { return 0; }
  std::int32_t IsActive() override { return Wrapped ? Wrapped->IsActive() : 1; }
  std::int32_t GetRunState() override { return Wrapped ? Wrapped->GetRunState() : 1; }
  void Reserved4() override {}

  IProgress* Wrapped;  // the host's, not owned; may be null
};

}  // namespace refsdig

// Quick searches the complete listing runs for what its own scan does not
// read: a partition's label, and the process-wide results of a volume's
// quick walk that the complete search adopts as its live metadata.
#pragma once

#include <optional>
#include <string>

#include "host/base/terminal_progress.h"
#include "host/session/image_device.h"

namespace refsdig::host {

struct PrimedResults {
  std::optional<std::string> label;
  // The walk of the live metadata began and reached a directory. A
  // complete search adopts a volume whose walk did not (a damaged
  // superblock, unusable checkpoints) all the same, from its boot sector,
  // and then flags every copy deleted: its states tell nothing.
  bool walked = false;
};

// A quick search whose nodes are refused: run where the complete search
// would run its own, it leaves the process-wide results that the complete
// search adopts, made for this very device whatever an earlier search of the
// process left, and it shows its progress. It also yields the label.
PrimedResults PrimeQuickResults(ImageDevice& device, TerminalProgress& progress);

// The label of the volume on `device`, from a quick search that ends as
// soon as it is known. The results it leaves behind are partial: no
// complete search may adopt them.
std::optional<std::string> ReadLabel(ImageDevice& device, TerminalProgress& progress);

}  // namespace refsdig::host

// The quick search of one volume, listed: the tool's default search. It
// reads the volume's boot sector and walks its live metadata, remnants of
// deleted entries included, and says why when there is no volume to walk.
#pragma once

#include "host/base/terminal_progress.h"
#include "host/image/image_source.h"
#include "host/session/search_outcome.h"

namespace refsdig::host {

// The quick search of the volume at the placement: one partition, numbered
// 1 (the caller numbers it as the user sees it).
SearchOutcome RunQuickListing(ImageSource& image, const Placement& placement,
                              TerminalProgress& progress);

}  // namespace refsdig::host

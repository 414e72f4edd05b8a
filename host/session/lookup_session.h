// One item of the volume at a placement by the library's point lookup,
// which reads only the tables on the item's path, instead of the quick
// search's walk of the whole volume. It answers only where the listing the
// walk makes would hold the same item with the same properties: a live
// item found on a path whose every step read whole.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/image/image_source.h"
#include "host/session/search_outcome.h"

namespace refsdig::host {

struct QuickLookup {
  // One partition, numbered 1, whose tree holds the item and the
  // directories on its way; none when the walk must answer.
  std::optional<SearchOutcome> outcome;
  // Why the walk must answer when the lookup met damage on its way (the
  // first refusal: structure, field, value, block); empty when it found no
  // live item there, which the walk answers as well (a deleted one may
  // still be listed), or no volume, which the walk explains.
  std::string damage;
};

// The item at `path` (names from the root, as `ls` shows them).
QuickLookup LookUpQuickItem(ImageSource& image, const Placement& placement,
                            const std::vector<std::string>& path);

// The names of a path from the root ("/a/b.txt"), or none for a path the
// lookup cannot tell alone: one through "$RECYCLE.BIN" (the walk gathers
// every recycle bin's files into the first) or "$OrphanFiles".
std::optional<std::vector<std::string>> LookupComponents(const std::string& path);

}  // namespace refsdig::host

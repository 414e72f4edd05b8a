// The older copies of a directory's table leaves that the histories of its
// files leave behind: copy-on-write writes a leaf anew for every change, and
// the block that held it before stays where it was.
#pragma once

#include <cstdint>

#include "tools/volume_plan.h"

namespace refsdig::mkimage {

// Adds to the plan's stale copies, for every leaf of the table that holds a
// file with a history, one copy of the leaf as it stood before each change,
// with the generation that wrote it, and sets each version's generation.
// Raises DescriptionError when a version's name clashes with another entry
// or its entry cannot share a block with the directory's metadata.
void PlanHistoryCopies(VolumePlan& plan, std::uint32_t table);

}  // namespace refsdig::mkimage

// The content of every file, written at its runs and hashed for the manifest.
#pragma once

#include "tools/image_file.h"
#include "tools/volume_plan.h"

namespace refsdig::mkimage {

// Writes each file's bytes at its runs, the files that take over deleted
// files' blocks last so that theirs are the bytes left, and sets each file's
// SHA-256.
void WriteFileData(VolumePlan& plan, ImageFile& image);

}  // namespace refsdig::mkimage

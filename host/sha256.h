// SHA-256 of what recovery writes, streamed; the same digest the image
// writer records in its manifests.
#pragma once

#include "tools/sha256.h"

namespace refsdig::host {
using Sha256 = mkimage::Sha256;
}  // namespace refsdig::host

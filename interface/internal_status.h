// The library's own statuses beside the public ones: failures of single
// structures that a search passes over, never returned to the host.
#pragma once

#include "refsdig/status.h"

namespace refsdig {

constexpr Status kCheckpointHeaderInvalid = MakeStatus(0x10F, Category::BadMetadata);
constexpr Status kCheckpointBodyInvalid = MakeStatus(0x114, Category::BadMetadata);
constexpr Status kTableHeaderInvalid = MakeStatus(0x127, Category::BadMetadata);
constexpr Status kNodeHeaderInvalid = MakeStatus(0x12E, Category::BadMetadata);
// The complete search's refusals of a block's table node.
constexpr Status kBlockTableHeaderInvalid = MakeStatus(0x19D, Category::BadMetadata);
constexpr Status kBlockNodeHeaderInvalid = MakeStatus(0x1A4, Category::BadMetadata);

static_assert(kCheckpointHeaderInvalid == 0x10F0006);
static_assert(kNodeHeaderInvalid == 0x12E0006);
static_assert(kBlockTableHeaderInvalid == 0x19D0006);
static_assert(kBlockNodeHeaderInvalid == 0x1A40006);

}  // namespace refsdig

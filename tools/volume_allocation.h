// Places for everything the plan holds: one block for each metadata node, in
// the order they are encoded (children before the blocks that refer to
// them), then the runs of file data after the metadata.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "tools/interval_set.h"
#include "tools/volume_plan.h"

namespace refsdig::mkimage {

// One metadata block to encode, by what it holds. Indexes are into the plan.
struct ExtentLeafJob {
  std::uint32_t file = 0, leaf = 0;
  std::uint64_t block = 0;
};
struct ExtentIndexJob {
  std::uint32_t file = 0, index = 0;
  std::uint64_t block = 0;
};
struct TableNodeJob {
  std::uint32_t table = 0, level = 0, node = 0;
  std::uint64_t block = 0;
};
struct StaleCopyJob {
  std::uint32_t stale = 0;
  std::uint64_t block = 0;
};
struct CheckpointJob {
  std::uint32_t which = 0;  // 0: the newer
  std::uint64_t block = 0;
};
using MetadataJob =
    std::variant<ExtentLeafJob, ExtentIndexJob, TableNodeJob, StaleCopyJob, CheckpointJob>;

struct VolumeAllocation {
  IntervalSet used;               // metadata, data and, later, noise blocks
  std::vector<MetadataJob> jobs;  // in encoding order
  std::array<std::uint64_t, layout::kCheckpointCount> checkpoints{};
};

// Gives every node block and every run its place and sets them in the plan;
// raises DescriptionError when the volume is too small, a given place is
// taken, or metadata would start where a scanning reader cannot see it.
VolumeAllocation AllocateVolume(VolumePlan& plan);

}  // namespace refsdig::mkimage

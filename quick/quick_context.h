// What every step of one quick search shares: the volume being walked and
// where its results go.
#pragma once

#include <cstdint>
#include <memory>

#include "format/block_buffer.h"
#include "interface/damage_counts.h"
#include "interface/internal_status.h"
#include "quick/block_queue.h"
#include "quick/hand_over.h"
#include "refsdig/partition_info.h"
#include "refsdig/sector_device.h"
#include "registry/id_registry.h"
#include "registry/quick_result_cache.h"

namespace refsdig {

struct QuickContext {
  ISectorDevice& device;               // the host's
  std::uint64_t sectorsPerBlock;       // device sectors per 16 KiB block, from the boot sector
  CReFSSearchedPartitionInfo& record;  // its BlockCount bounds every block number
  BlockQueue& queue;
  HandOverState& handOver;
  DamageSink& damage;       // every refusal of what the volume holds is told here
  QuickResultCache& cache;  // what was seen live, for a later complete search
  IdRegistry& ids;

  [[nodiscard]] std::uint64_t BlockCount() const { return record.BlockCount; }
};

struct [[nodiscard]] BlockRead {
  std::unique_ptr<BlockBuffer> buffer;  // none unless the read succeeded
  Status status = kOk;
};

// Reads metadata block `block` into a buffer of its own: kBufferNotMade
// when no buffer could be made, kDeviceReadFailed when the device failed or
// the block lies beyond what can be addressed.
BlockRead ReadMetadataBlock(const QuickContext& context, std::uint64_t block);

}  // namespace refsdig

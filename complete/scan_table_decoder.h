// What the complete search makes of the one table node of a metadata block
// the scan accepted: its entries, live and the remnants in its free space,
// become directory and file sightings, and the extent records of a block
// that is a file's child extent block wait in the store for that file.
#pragma once

#include <cstdint>

#include "complete/scan_context.h"
#include "format/block_header.h"
#include "format/byte_view.h"
#include "interface/internal_status.h"

namespace refsdig {

class ScanTableDecoder {
 public:
  explicit ScanTableDecoder(const ScanContext& context) : context_(context) {}

  // `block` holds exactly the block, from its header on. kOk when the node
  // was decoded (also when a deleted recycle bin ended it early);
  // kBlockTableHeaderInvalid or kBlockNodeHeaderInvalid when the block
  // holds no table node. `deviceSector` is where the block begins on the
  // device, recorded with each sighting it gives.
  [[nodiscard]] Status DecodeTableBlock(const CReFSBlockHeader& header, ByteView block,
                                        std::uint32_t deleted, std::uint64_t deviceSector = 0);

 private:
  const ScanContext& context_;
};

}  // namespace refsdig

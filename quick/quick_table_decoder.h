// What the quick search makes of the table node of one visited metadata
// block: entries become result nodes (directories, files, the volume's
// root) or schedule the blocks they refer to, live ones and the remnants
// its free space still holds alike.
#pragma once

#include <cstdint>

#include "format/block_header.h"
#include "format/byte_view.h"
#include "interface/internal_status.h"
#include "quick/quick_context.h"
#include "table/block_run.h"

namespace refsdig {

class QuickTableDecoder {
 public:
  // `fileRuns` is where the runs of each file are gathered in turn: the
  // walk's, so that gathering them allocates only while it grows.
  QuickTableDecoder(const QuickContext& context, BlockRuns& fileRuns)
      : context_(context), fileRuns_(fileRuns) {}

  // kTableHeaderInvalid or kNodeHeaderInvalid when the block holds no
  // table node, which is told to the damage report when the block is live
  // (`deleted` 0); kOk otherwise, also when a deleted recycle bin ended it.
  [[nodiscard]] Status DecodeTableBlock(const CReFSBlockHeader& header, ByteView block,
                                        std::uint32_t deleted);

 private:
  const QuickContext& context_;
  BlockRuns& fileRuns_;
};

}  // namespace refsdig

// The blocks the walk is about to visit, read ahead in as few requests as
// their numbers allow: sorted, and each run of adjacent blocks fetched by
// one read. On a disk with a head every request that does not follow the
// last costs a seek; one request per block in queue order costs one for
// nearly every block. Blocks are still decoded in queue order, so what the
// walk finds does not depend on how it read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "format/byte_view.h"
#include "refsdig/sector_device.h"

namespace refsdig {

class BlockBatch {
 public:
  // Blocks read ahead at most: 2 MiB of 16 KiB blocks.
  static constexpr std::size_t kDefaultBlocks = 128;
  // Above this a "block" is no metadata block of any volume: read one at a
  // time instead.
  static constexpr std::uint64_t kMaxBlockBytes = 64 * 1024;

  // `maxBlocks` of 0 or 1 reads nothing ahead.
  explicit BlockBatch(std::size_t maxBlocks) : maxBlocks_(maxBlocks) {}

  [[nodiscard]] bool IsEnabled() const { return maxBlocks_ > 1; }
  [[nodiscard]] std::size_t MaxBlocks() const { return maxBlocks_; }

  // Forgets the last batch and reads `blocks` (at most MaxBlocks(), in any
  // order, repeats allowed). A run whose read fails leaves its blocks out:
  // the walk reads each of them alone, so a bad sector costs no neighbour.
  // Without memory for the batch nothing is read ahead.
  void Fill(ISectorDevice& device, std::uint64_t sectorsPerBlock,
            std::span<const std::uint64_t> blocks);

  // The bytes of `block` when the last fill read it.
  [[nodiscard]] std::optional<ByteView> Find(std::uint64_t block) const;

 private:
  std::size_t maxBlocks_;
  std::uint64_t blockBytes_ = 0;
  std::vector<std::uint64_t> blocks_;  // sorted, distinct; slot i holds blocks_[i]
  std::vector<bool> loaded_;
  std::unique_ptr<std::uint8_t[]> bytes_;  // maxBlocks_ slots of blockBytes_
};

}  // namespace refsdig

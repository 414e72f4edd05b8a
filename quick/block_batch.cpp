#include "quick/block_batch.h"

#include <algorithm>
#include <new>

namespace refsdig {

void BlockBatch::Fill(ISectorDevice& device, std::uint64_t sectorsPerBlock,
                      std::span<const std::uint64_t> blocks) {
  blocks_.clear();
  loaded_.clear();
  if (!IsEnabled() || sectorsPerBlock == 0) return;
  // 64-bit: a device reporting an absurd sector size must not wrap the size.
  const std::uint64_t blockBytes = std::uint64_t{device.GetSectorSize()} * sectorsPerBlock;
  if (blockBytes == 0 || blockBytes > kMaxBlockBytes) return;
  if (!bytes_ || blockBytes != blockBytes_) {
    // One allocation for the whole walk: the block size is the volume's.
    bytes_.reset(new (std::nothrow)
                     std::uint8_t[static_cast<std::size_t>(blockBytes) * maxBlocks_]);
    blockBytes_ = bytes_ ? blockBytes : 0;
    if (!bytes_) return;
  }
  const std::size_t wanted = std::min(blocks.size(), maxBlocks_);
  try {
    for (std::size_t i = 0; i < wanted; ++i)
      // Block numbers come from disk; one whose sector would not fit 64 bits
      // names nothing on the device and is left to fail alone.
      if (blocks[i] <= UINT64_MAX / sectorsPerBlock) blocks_.push_back(blocks[i]);
    std::sort(blocks_.begin(), blocks_.end());
    blocks_.erase(std::unique(blocks_.begin(), blocks_.end()), blocks_.end());
    loaded_.assign(blocks_.size(), false);
  } catch (const std::bad_alloc&) {
    blocks_.clear();
    loaded_.clear();
    return;
  }
  // Slots follow the sorted order, so a run of adjacent blocks lies in
  // adjacent slots and one read fills them all.
  for (std::size_t first = 0; first < blocks_.size();) {
    std::size_t end = first + 1;
    while (end < blocks_.size() && blocks_[end] == blocks_[end - 1] + 1) ++end;
    const std::uint64_t count = end - first;
    if (device.ReadSectors(bytes_.get() + first * blockBytes_, blocks_[first] * sectorsPerBlock,
                           count * sectorsPerBlock) != 0)
      std::fill(loaded_.begin() + static_cast<std::ptrdiff_t>(first),
                loaded_.begin() + static_cast<std::ptrdiff_t>(end), true);
    first = end;
  }
}

std::optional<ByteView> BlockBatch::Find(std::uint64_t block) const {
  const auto at = std::lower_bound(blocks_.begin(), blocks_.end(), block);
  if (at == blocks_.end() || *at != block) return std::nullopt;
  const auto slot = static_cast<std::size_t>(at - blocks_.begin());
  if (!loaded_[slot]) return std::nullopt;
  return ByteView(bytes_.get() + slot * blockBytes_, static_cast<std::size_t>(blockBytes_));
}

}  // namespace refsdig

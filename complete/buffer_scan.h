// The walk over the sliding buffer: at every sector position, is this a
// ReFS boot sector, and does a metadata block of a directory table start
// here? Boot sectors make or recall partitions; blocks are attributed to a
// partition and decoded. What is too short for a whole block is carried
// over to the next range.
#pragma once

#include <cstdint>
#include <optional>

#include "complete/scan_context.h"
#include "format/block_buffer.h"
#include "format/block_header.h"
#include "format/boot_sector.h"
#include "refsdig/search_controllers.h"

namespace refsdig {

// The tail, in sectors, below which the walk stops and carries the rest
// over to the next range: at every sector size it holds a whole block.
constexpr std::uint64_t kWindowSectors = 32;

// Only directory tables are decoded: other tables hold nothing the
// complete search reports.
[[nodiscard]] constexpr bool IsDecodedClass(BlockClass blockClass) {
  return blockClass == BlockClass::DirectoryTable || blockClass == BlockClass::RootDirectory ||
         blockClass == BlockClass::DirectoryLike;
}

class BufferScan {
 public:
  // `baseSector` names the device sector of the buffer's first valid byte
  // and moves on by what the walk consumed. With `flush` the walk consumes
  // the buffer to its end instead of carrying a tail. `observer`, when
  // given, hears of the bytes the walk's decisions rest on.
  BufferScan(BlockBuffer& buffer, const ScanContext& context, std::uint64_t& baseSector, bool flush,
             IRecognitionObserver* observer = nullptr)
      : buffer_(buffer),
        context_(context),
        baseSector_(baseSector),
        flush_(flush),
        observer_(observer) {}

  // False when there is nothing to walk with (no allocation, no geometry).
  bool ScanBuffer();
  // True when a new partition was made from a boot sector at `position`.
  bool CheckBootSector(std::uint64_t position);
  // True when the boot sector at `first` is the copy in the last sector of
  // a volume found already, which then takes from it what it lacks.
  bool TakeAsBackup(const CReFSDBR& bootSector, std::uint64_t first);

 private:
  // Decodes the block at `position` when its header is one of a directory
  // table; how far the walk moves on.
  std::uint64_t TryBlock(ByteView data, std::uint64_t position);
  void CarryTail(ByteView data, std::uint64_t position);
  // Tells the observer of `bytes`, which start at `position`. The carried
  // tail is the controller's to tell, once a range is done.
  void Tell(std::uint64_t position, std::optional<ByteView> bytes) const;
  [[nodiscard]] std::uint64_t SectorAt(std::uint64_t position) const {
    return baseSector_ + position / context_.sectorSize;
  }

  BlockBuffer& buffer_;
  const ScanContext& context_;
  std::uint64_t& baseSector_;
  bool flush_;
  IRecognitionObserver* observer_;  // the host's, or none
  CReFSBlockHeader header_;         // one parser for every position
};

}  // namespace refsdig

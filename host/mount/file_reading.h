// A file's bytes read at any offset, as a mounted file is read: sparse runs
// as zeros, the rest from the image. What the image cannot give is an
// error for exactly the bytes it covers: a read stops before the first
// such byte, and a read that begins on one fails. Those are the sectors
// that stay unreadable after the retries a recovery makes, the bytes past
// the image's end, and those past where the runs end.
#pragma once

#include <cstdint>
#include <span>

#include "host/image/image_source.h"
#include "host/items/file_layout.h"
#include "host/items/item.h"

namespace refsdig::host {

class FileReading {
 public:
  // `image` outlives this reading.
  FileReading(ImageSource& image, const Item& item, const PartitionGeometry& geometry);

  struct Got {
    std::size_t bytes = 0;  // read into the start of `out`
    bool failed = false;    // the first byte asked for cannot be had
  };
  // Up to `out.size()` bytes from `offset`; none at or past the size.
  Got ReadAt(std::uint64_t offset, std::span<std::uint8_t> out);

  [[nodiscard]] std::uint64_t Size() const { return size_; }
  // Bytes the runs place in the image, sparse runs left out.
  [[nodiscard]] std::uint64_t StoredBytes() const;

 private:
  // Of one run's bytes at `at` (inside the image), those read, fewer where
  // a sector cannot be read or the image ends.
  std::size_t ReadStored(std::uint64_t at, std::span<std::uint8_t> out);

  ImageSource& image_;
  std::uint64_t size_ = 0;
  FileLayout layout_;
  std::uint32_t sectorBytes_ = kDefaultSectorSize;
};

}  // namespace refsdig::host

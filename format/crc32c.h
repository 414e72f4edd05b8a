// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, initial and final
// value all ones): the checksum of the 3.x superblock and checkpoints, and
// of any page whose reference names checksum type 1. Fed in pieces, so that
// a range can be taken as zeros without a copy of the page.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/byte_view.h"

namespace refsdig {

class Crc32c {
 public:
  void Update(ByteView bytes);
  // As if `count` zero bytes were fed.
  void UpdateZeros(std::uint64_t count);
  [[nodiscard]] std::uint32_t Value() const { return ~state_; }

 private:
  std::uint32_t state_ = ~std::uint32_t{0};
};

[[nodiscard]] std::uint32_t ComputeCrc32c(ByteView bytes);

}  // namespace refsdig

// The CRC-64 of 3.x metadata pages whose reference names checksum type 2:
// the parameters of the published CRC-64/NVME catalogue entry (reflected
// polynomial 0x9A6C9329AC4BC9B5, initial and final value all ones; check
// value 0xAE8B14860A799888). libfsrefs's documentation calls the type
// "CRC64-ECMA-182", whose parameters do not reproduce the checksum the real
// 3.14 object table stores for the root directory's page; these do.
#pragma once

#include <cstdint>

#include "format/byte_view.h"

namespace refsdig {

class Crc64Nvme {
 public:
  void Update(ByteView bytes);
  void UpdateZeros(std::uint64_t count);
  [[nodiscard]] std::uint64_t Value() const { return ~state_; }

 private:
  std::uint64_t state_ = ~std::uint64_t{0};
};

[[nodiscard]] std::uint64_t ComputeCrc64Nvme(ByteView bytes);

}  // namespace refsdig

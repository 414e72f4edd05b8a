// The two checksums of 3.x metadata, computed by the writer itself: CRC-32C
// over the superblock and the checkpoints, CRC-64 over table pages.
#pragma once

#include <cstdint>
#include <span>

namespace refsdig::mkimage {

// CRC-32C (Castagnoli: reflected polynomial 0x82F63B78, initial value and
// final xor 0xFFFFFFFF; "123456789" gives 0xE3069283).
std::uint32_t Crc32c(std::span<const std::uint8_t> bytes);

// CRC-64 with the parameters of the catalogue's CRC-64/NVME (reflected
// polynomial 0x9A6C9329AC4BC9B5, initial value and final xor all ones;
// "123456789" gives 0xAE8B14860A799888). It reproduces the checksums that
// Windows stores in the page references of a 3.14 volume, over the whole
// page; the ECMA-182 parameters that one public reader names do not.
std::uint64_t Crc64Nvme(std::span<const std::uint8_t> bytes);

}  // namespace refsdig::mkimage

// The CRC-32 of partition tables (reflected, polynomial 0xEDB88320, initial
// and final value all ones): GPT headers and entry arrays carry it.
#pragma once

#include <cstdint>
#include <span>

namespace refsdig::mkimage {

std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

}  // namespace refsdig::mkimage

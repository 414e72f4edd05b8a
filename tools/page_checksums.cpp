/*
 * Computes reflected CRCs one byte at a time from 256-entry tables built at compile time, with the
 * same templates serving the 32-bit and 64-bit widths.
 */
#include "tools/page_checksums.h"

#include <array>

namespace refsdig::mkimage {

namespace {

template <class T, T kPolynomial>
constexpr std::array<T, 256> ReflectedTable() {
  std::array<T, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    T c = i;
    // Bits leave at the low end, so the polynomial is applied whenever the bit shifted out is 1.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr auto kCrc32cTable = ReflectedTable<std::uint32_t, 0x82F63B78u>();
constexpr auto kCrc64NvmeTable = ReflectedTable<std::uint64_t, 0x9A6C9329AC4BC9B5ull>();

template <class T, const std::array<T, 256>& kTable>
T Reflected(std::span<const std::uint8_t> bytes) {
  // Starting from all ones makes leading zero bytes count; empty input returns 0.
  T crc = ~T{0};
  for (const std::uint8_t b : bytes) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace

std::uint32_t Crc32c(std::span<const std::uint8_t> bytes) {
  return Reflected<std::uint32_t, kCrc32cTable>(bytes);
}

std::uint64_t Crc64Nvme(std::span<const std::uint8_t> bytes) {
  return Reflected<std::uint64_t, kCrc64NvmeTable>(bytes);
}

}  // namespace refsdig::mkimage

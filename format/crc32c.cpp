/*
 * Computes the checksum a byte at a time from a table built at compile time. The running state
 * stays uninverted between calls, so pieces fed in order give the same result as one whole range.
 */
#include "format/crc32c.h"

#include <array>

namespace refsdig {
namespace {

constexpr std::uint32_t kReflectedPolynomial = 0x82F63B78;

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    std::uint32_t c = i;
    // Advances one byte value by eight bits, low bit first. For 0x80, seven plain shifts leave 1
    // and the eighth yields the polynomial itself.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kReflectedPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

}  // namespace

void Crc32c::Update(ByteView bytes) {
  std::uint32_t c = state_;
  const std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  state_ = c;
}

void Crc32c::UpdateZeros(std::uint64_t count) {
  std::uint32_t c = state_;
  // The step of Update with a zero data byte. Zeros still change a nonzero state, so they cannot
  // be skipped.
  for (std::uint64_t i = 0; i < count; ++i) c = kTable[c & 0xFF] ^ (c >> 8);
  state_ = c;
}

std::uint32_t ComputeCrc32c(ByteView bytes) {
  Crc32c crc;
  crc.Update(bytes);
  return crc.Value();
}

}  // namespace refsdig

/*
 * Computes the 64-bit checksum a byte at a time from a compile-time table, carrying the uninverted
 * state from call to call. Pieces must be fed in the order they have in the page, with UpdateZeros
 * standing in for a range to be read as zeros.
 */
#include "format/crc64_nvme.h"

#include <array>
#include <cstddef>

namespace refsdig {
namespace {

constexpr std::uint64_t kReflectedPolynomial = 0x9A6C9329AC4BC9B5;

constexpr std::array<std::uint64_t, 256> MakeTable() {
  std::array<std::uint64_t, 256> table{};
  for (std::uint64_t i = 0; i < table.size(); ++i) {
    std::uint64_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kReflectedPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kTable = MakeTable();

}  // namespace

void Crc64Nvme::Update(ByteView bytes) {
  std::uint64_t c = state_;
  const std::uint8_t* p = bytes.data();
  // The low byte of the state, mixed with the data byte, picks the table entry, and the other
  // seven bytes move down.
  for (std::size_t i = 0; i < bytes.size(); ++i) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  state_ = c;
}

void Crc64Nvme::UpdateZeros(std::uint64_t count) {
  std::uint64_t c = state_;
  for (std::uint64_t i = 0; i < count; ++i) c = kTable[c & 0xFF] ^ (c >> 8);
  state_ = c;
}

// An empty view gives 0, the inverse of the untouched initial state.
std::uint64_t ComputeCrc64Nvme(ByteView bytes) {
  Crc64Nvme crc;
  crc.Update(bytes);
  return crc.Value();
}

}  // namespace refsdig

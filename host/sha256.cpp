/*
 * Computes SHA-256 over data that arrives in pieces of any size. Update feeds whole 64-byte blocks
 * to Compress and holds the remainder in pending_, while totalBytes_ counts everything for the
 * final padding. FinishHex pads that remainder, mixes it into state_ and prints the result, so it
 * is called once, after the last Update.
 */
#include "host/sha256.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

namespace refsdig::host {
namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kLengthBytes = 8;

}  // namespace

Sha256::Sha256() : state_(kInitial) {}

void Sha256::Compress(std::span<const std::uint8_t, 64> block) {
  std::array<std::uint32_t, 64> w{};
  // Message words are big-endian whatever the host: bytes 01 02 03 04 give 0x01020304.
  for (std::size_t i = 0; i < 16; ++i)
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  for (std::size_t i = 16; i < 64; ++i) {
    const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    // Sums here and in the rounds rely on unsigned wrap-around, which is addition modulo 2^32.
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  auto [a, b, c, d, e, f, g, h] = state_;
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    const std::uint32_t choice = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + choice + kRound[i] + w[i];
    const std::uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + majority;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const std::array<std::uint32_t, 8> mixed = {a, b, c, d, e, f, g, h};
  // The rounds work on copies, because the state from before the block has to be added back in.
  for (std::size_t i = 0; i < 8; ++i) state_[i] += mixed[i];
}

void Sha256::Update(std::span<const std::uint8_t> bytes) {
  totalBytes_ += bytes.size();
  // Held bytes come first in the stream, so they are topped up before any new block is taken. With
  // 40 held and 100 given, 24 complete a block, the loop compresses 64 more and 12 stay held.
  if (pendingBytes_ != 0) {
    const std::size_t take = std::min(kBlockBytes - pendingBytes_, bytes.size());
    std::copy_n(bytes.begin(), take, pending_.begin() + static_cast<std::ptrdiff_t>(pendingBytes_));
    pendingBytes_ += take;
    bytes = bytes.subspan(take);
    // Without this return, the assignment at the end would reset the count to 0 and lose the held
    // bytes.
    if (pendingBytes_ < kBlockBytes) return;
    Compress(pending_);
    pendingBytes_ = 0;
  }
  while (bytes.size() >= kBlockBytes) {
    Compress(bytes.first<kBlockBytes>());
    bytes = bytes.subspan(kBlockBytes);
  }
  // Fewer than 64 bytes are left here, so pending_ never holds a full block between calls.
  std::copy(bytes.begin(), bytes.end(), pending_.begin());
  pendingBytes_ = bytes.size();
}

std::string Sha256::FinishHex() {
  const std::uint64_t bits = totalBytes_ * 8;
  std::array<std::uint8_t, kBlockBytes + kBlockBytes> tail{};
  std::copy_n(pending_.begin(), pendingBytes_, tail.begin());
  tail[pendingBytes_] = 0x80;
  // The 0x80 marker and the 8 length bytes must fit after the data: 55 held bytes fill exactly 64,
  // while 56 need 65 and so take a second block.
  const std::size_t tailBytes = pendingBytes_ + 1 + kLengthBytes <= kBlockBytes ? kBlockBytes : 2 * kBlockBytes;
  // The bit count goes big-endian into the last 8 bytes, lowest byte last.
  for (std::size_t i = 0; i < kLengthBytes; ++i)
    tail[tailBytes - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  const std::span<const std::uint8_t> padded(tail.data(), tailBytes);
  Compress(padded.first<kBlockBytes>());
  if (tailBytes > kBlockBytes) Compress(padded.subspan<kBlockBytes, kBlockBytes>());
  std::string hex;
  for (std::uint32_t word : state_) hex += fmt::format("{:08x}", word);
  return hex;
}

}  // namespace refsdig::host

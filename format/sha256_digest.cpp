/*
 * Computes SHA-256 over a message that may arrive in pieces. Feed gathers bytes into a 64-byte
 * block and Compress folds each full one into state_, so the split between Update calls does not
 * change the digest. Finish pads through the same Feed and then reads state_.
 */
#include "format/sha256_digest.h"

#include <bit>

namespace refsdig {
namespace {

constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

}  // namespace

void Sha256Digest::Compress() {
  std::array<std::uint32_t, 64> w{};
  // Words are big-endian whatever the host: the bytes 0x61, 0x62, 0x63, 0x80 give 0x61626380.
  for (std::size_t i = 0; i < 16; ++i)
    w[i] = (std::uint32_t{block_[4 * i]} << 24) | (std::uint32_t{block_[4 * i + 1]} << 16) |
           (std::uint32_t{block_[4 * i + 2]} << 8) | std::uint32_t{block_[4 * i + 3]};
  for (std::size_t i = 16; i < 64; ++i) {
    const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::array<std::uint32_t, 8> v = state_;
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t e = v[4];
    const std::uint32_t a = v[0];
    const std::uint32_t t1 = v[7] + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +
                             ((e & v[5]) ^ (~e & v[6])) + kRoundConstants[i] + w[i];
    const std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) +
                             ((a & v[1]) ^ (a & v[2]) ^ (v[1] & v[2]));
    // The new elements are all built from the old v before it is assigned, so the eight moves
    // happen at once.
    v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
  }
  for (std::size_t i = 0; i < 8; ++i) state_[i] += v[i];
  used_ = 0;
}

void Sha256Digest::Feed(std::uint8_t byte) {
  block_[used_++] = byte;
  // Compress resets used_, so it stays below 64 between calls.
  if (used_ == block_.size()) Compress();
}

void Sha256Digest::Update(ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) Feed(p[i]);
  totalBytes_ += bytes.size();
}

void Sha256Digest::UpdateZeros(std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) Feed(0);
  totalBytes_ += count;
}

Sha256Digest::Digest Sha256Digest::Finish() {
  // Taken before the padding; Feed does not count, so totalBytes_ holds message bytes alone.
  const std::uint64_t bits = totalBytes_ * 8;
  // Padding stops at 56 to leave 8 bytes for the length. After 3 message bytes, 52 zeros follow
  // the 0x80; after 60, three zeros fill that block and 56 more start the next.
  Feed(0x80);
  while (used_ != 56) Feed(0);
  // The last of these bytes fills the block, so Compress has run before state_ is read.
  for (int shift = 56; shift >= 0; shift -= 8) Feed(static_cast<std::uint8_t>(bits >> shift));
  Digest digest{};
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
  return digest;
}

Sha256Digest::Digest ComputeSha256(ByteView bytes) {
  Sha256Digest sha;
  sha.Update(bytes);
  return sha.Finish();
}

}  // namespace refsdig

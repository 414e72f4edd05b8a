// SHA-256, for the manifest's content hashes; incremental so that file data
// can be hashed as it is streamed to the image.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace refsdig::mkimage {

class Sha256 {
 public:
  Sha256();
  void Update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 32> Finish();
  // Lower-case hex of Finish().
  std::string FinishHex();

 private:
  void Compress(const std::uint8_t* chunk);
  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_bytes_ = 0;
};

std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace refsdig::mkimage

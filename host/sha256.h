// SHA-256 of what recovery writes, streamed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace refsdig::host {

class Sha256 {
 public:
  Sha256();
  void Update(std::span<const std::uint8_t> bytes);
  // Lower-case hex; the object is spent afterwards.
  std::string FinishHex();

 private:
  void Compress(std::span<const std::uint8_t, 64> block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> pending_{};
  std::size_t pendingBytes_ = 0;
  std::uint64_t totalBytes_ = 0;
};

}  // namespace refsdig::host

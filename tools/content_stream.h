// Deterministic file content: byte i of a file is a function of its seed and
// i alone, so any piece can be produced on its own while the data streams out.
#pragma once

#include <cstdint>
#include <span>

namespace refsdig::mkimage {

class ContentStream {
 public:
  explicit ContentStream(std::uint64_t seed) : seed_(seed) {}
  // Fills `out` with the bytes at [offset, offset + out.size()).
  void Fill(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  std::uint64_t seed_;
};

// SplitMix64: the one mixing function behind every seeded choice.
constexpr std::uint64_t Mix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A small seeded generator for the writer's choices (serials, noise, times).
class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() { return Mix64(state_++ * 0xD1B54A32D192ED03ull); }
  std::uint64_t Below(std::uint64_t bound) { return bound == 0 ? 0 : Next() % bound; }

 private:
  std::uint64_t state_;
};

}  // namespace refsdig::mkimage

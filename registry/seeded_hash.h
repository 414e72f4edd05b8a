// Hashes of values a hostile disk chooses (block numbers, names), seeded
// per owner: without the seed nobody can pick values that land together
// and turn a table's probes into a search of everything.
#pragma once

#include <chrono>
#include <cstdint>

namespace refsdig {

// Folds `word` into `hash` through a bijective mixer: two keys collide
// only by chance, whatever their bytes, once the seed is unknown.
constexpr std::uint64_t MixHash(std::uint64_t hash, std::uint64_t word) noexcept {
  hash ^= word;
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ULL;
  hash ^= hash >> 33;
  return hash;
}

// A seed of the moment and the owner's address.
inline std::uint64_t FreshSeed(const void* owner) noexcept {
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
         reinterpret_cast<std::uintptr_t>(owner);
}

}  // namespace refsdig

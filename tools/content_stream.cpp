/*
 * Produces seeded bytes eight at a time, hashing each 64-bit word from its own index so that no
 * state passes between calls.
 */
#include "tools/content_stream.h"

#include <algorithm>
#include <cstring>

namespace refsdig::mkimage {

void ContentStream::Fill(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t i = 0;
  while (i < out.size()) {
    const std::uint64_t word_index = (offset + i) / 8;
    const std::uint64_t word = Mix64(seed_ ^ Mix64(word_index));
    // Offset 13 starts in word 1 with skip 5, so take is at most 3; later words start at skip 0.
    const std::size_t skip = static_cast<std::size_t>((offset + i) % 8);
    const std::size_t take = std::min<std::size_t>(8 - skip, out.size() - i);
    std::memcpy(out.data() + i, reinterpret_cast<const std::uint8_t*>(&word) + skip, take);
    i += take;
  }
}

}  // namespace refsdig::mkimage

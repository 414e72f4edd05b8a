// Counts the bytes the process holds on the heap, and their peak, by
// replacing the global allocation functions of this benchmark program.
#pragma once

#include <cstddef>

namespace refsdig::bench {

[[nodiscard]] std::size_t HeapInUse();
[[nodiscard]] std::size_t HeapPeak();
// The peak from now on starts at what is in use now.
void ResetHeapPeak();

}  // namespace refsdig::bench

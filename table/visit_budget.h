// How many structures the decoders may still visit in one block.
#pragma once

#include <cstdint>

#include "format/geometry.h"

namespace refsdig {

// A well-formed block cannot hold more elements, entries and records than
// it has bytes, so this never binds on real data; on hostile data, where
// offsets may point any number of times at the same node, it keeps the
// work of one block linear in its size.
class VisitBudget {
 public:
  static constexpr std::uint32_t kVisitsPerBlock = kMetadataBlockSize;

  // False once the budget is spent; every visit costs one.
  bool Take() {
    if (left_ == 0) return false;
    --left_;
    return true;
  }
  [[nodiscard]] bool IsSpent() const { return left_ == 0; }

 private:
  std::uint32_t left_ = kVisitsPerBlock;
};

}  // namespace refsdig

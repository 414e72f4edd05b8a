// The blocks the metadata walk still has to visit, breadth-first, and for
// every block ever scheduled whether only deleted data reached it.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "registry/block_map.h"
#include "registry/quick_result_cache.h"

namespace refsdig {

class BlockQueue {
 public:
  // Live schedules are recorded in `cache`, which outlives the queue.
  explicit BlockQueue(QuickResultCache& cache) noexcept : cache_(cache) {}

  // Block 0 is the boot area and never a table, so it means "empty".
  static constexpr std::uint64_t kNone = 0;

  // A block reached only through deleted data is visited once; reached
  // later through live data it is visited again, as live.
  void Schedule(std::uint64_t block, std::uint32_t deleted);
  // The oldest scheduled block, or kNone.
  std::uint64_t NextBlock();
  // The block's current flag: 0 when live data reached it, 1 when only
  // deleted data did or it was never scheduled.
  [[nodiscard]] std::uint32_t DeletedFlag(std::uint64_t block) const;

  // Whether a visit with `deleted` should decode the block. A block
  // scheduled from deleted data and then from live data before its first
  // visit sits twice in the FIFO with flag 0; decoding it live twice would
  // hand its live nodes over twice.
  bool BeginVisit(std::uint64_t block, std::uint32_t deleted);

  // Appends to `out` the next blocks NextBlock will give whose visit will
  // decode them, oldest first, until `out` holds `max`.
  void Upcoming(std::vector<std::uint64_t>& out, std::size_t max) const;

  void Clear();

  [[nodiscard]] bool IsEmpty() const { return fifo_.empty(); }

 private:
  // What is known of a block, in one entry of `marks_`.
  static constexpr std::uint32_t kScheduled = 1;
  static constexpr std::uint32_t kOnlyDeleted = 2;  // no live data reached it yet
  static constexpr std::uint32_t kDecodedLive = 4;

  [[nodiscard]] std::uint32_t MarksOf(std::uint64_t block) const {
    const std::uint32_t* marks = marks_.Find(block);
    return marks ? *marks : 0;
  }

  QuickResultCache& cache_;
  BlockMap marks_;
  std::deque<std::uint64_t> fifo_;
};

}  // namespace refsdig

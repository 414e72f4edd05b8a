/*
 * Keeps a first-in, first-out list of blocks next to a set of marks per block, which decide
 * whether a block is queued again and whether a visit decodes it. Live data outranks deleted data,
 * so a block can move from deleted to live but not back.
 */
#include "quick/block_queue.h"

namespace refsdig {

void BlockQueue::Schedule(std::uint64_t block, std::uint32_t deleted) {
  if (block == kNone) return;
  const std::uint32_t known = MarksOf(block);
  // Queues again only when live data reaches a block so far known from deleted data.
  if ((known & kScheduled) != 0 && ((known & kOnlyDeleted) == 0 || deleted != 0)) return;
  std::uint32_t& marks = marks_.Make(block);
  // Keeps the decoded mark, so requeuing cannot cause a second live decode.
  marks = (marks & kDecodedLive) | kScheduled | (deleted != 0 ? kOnlyDeleted : 0);
  fifo_.push_back(block);
  if (deleted == 0) cache_.AddLiveBlock(block);
}

std::uint64_t BlockQueue::NextBlock() {
  if (fifo_.empty()) return kNone;
  const std::uint64_t block = fifo_.front();
  fifo_.pop_front();
  return block;
}

std::uint32_t BlockQueue::DeletedFlag(std::uint64_t block) const {
  const std::uint32_t marks = MarksOf(block);
  return (marks & kScheduled) == 0 || (marks & kOnlyDeleted) != 0 ? 1 : 0;
}

bool BlockQueue::BeginVisit(std::uint64_t block, std::uint32_t deleted) {
  if (deleted != 0) return true;
  std::uint32_t& marks = marks_.Make(block);
  if ((marks & kDecodedLive) != 0) return false;
  marks |= kDecodedLive;
  return true;
}

void BlockQueue::Upcoming(std::vector<std::uint64_t>& out, std::size_t max) const {
  for (auto at = fifo_.begin(); at != fifo_.end() && out.size() < max; ++at) {
    const std::uint64_t block = *at;
    const std::uint32_t marks = MarksOf(block);
    const bool live = (marks & kScheduled) != 0 && (marks & kOnlyDeleted) == 0;
    // BeginVisit would turn this one down, so reading it ahead would be wasted.
    if (live && (marks & kDecodedLive) != 0) continue;
    out.push_back(block);
  }
}

void BlockQueue::Clear() {
  marks_.Clear();
  fifo_.clear();
}

}  // namespace refsdig

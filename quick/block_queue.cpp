#include "quick/block_queue.h"

namespace refsdig {

void BlockQueue::Schedule(std::uint64_t block, std::uint32_t deleted) {
  if (block == kNone) return;
  const auto known = flags_.find(block);
  if (known != flags_.end() && (known->second == 0 || deleted != 0)) return;
  flags_[block] = deleted;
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
  const auto known = flags_.find(block);
  return known == flags_.end() ? 1 : known->second;
}

bool BlockQueue::BeginVisit(std::uint64_t block, std::uint32_t deleted) {
  if (deleted != 0) return true;
  return decodedLive_.insert(block).second;
}

void BlockQueue::Upcoming(std::vector<std::uint64_t>& out, std::size_t max) const {
  for (auto at = fifo_.begin(); at != fifo_.end() && out.size() < max; ++at) {
    const std::uint64_t block = *at;
    if (DeletedFlag(block) == 0 && decodedLive_.count(block) != 0) continue;
    out.push_back(block);
  }
}

void BlockQueue::Clear() {
  flags_.clear();
  fifo_.clear();
  decodedLive_.clear();
}

}  // namespace refsdig

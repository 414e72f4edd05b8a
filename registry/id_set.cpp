#include "registry/id_set.h"

namespace refsdig {

const std::vector<bool>* IdSet::RunFor(std::int64_t id, std::uint64_t& bit) const {
  // Files first: their base lies above every directory the count reaches
  // before the run's cap.
  if (id >= kFileBase) {
    bit = static_cast<std::uint64_t>(id - kFileBase);
    return bit < kMaxRunBits ? &files_ : nullptr;
  }
  if (id >= kDirectoryBase) {
    bit = static_cast<std::uint64_t>(id - kDirectoryBase);
    return bit < kMaxRunBits ? &directories_ : nullptr;
  }
  return nullptr;
}

std::vector<bool>* IdSet::RunFor(std::int64_t id, std::uint64_t& bit) {
  return const_cast<std::vector<bool>*>(static_cast<const IdSet&>(*this).RunFor(id, bit));
}

bool IdSet::Insert(std::int64_t id) {
  std::uint64_t bit = 0;
  std::vector<bool>* run = RunFor(id, bit);
  if (!run) return others_.insert(id).second;
  if (bit >= run->size()) {
    // Grown geometrically, so a million identifiers counted up one by one
    // cost a few dozen copies of the bits.
    std::uint64_t size = run->size() < 64 ? 64 : run->size();
    while (size <= bit) size *= 2;
    run->resize(static_cast<std::size_t>(size), false);
  }
  if ((*run)[bit]) return false;
  (*run)[bit] = true;
  return true;
}

bool IdSet::Contains(std::int64_t id) const {
  std::uint64_t bit = 0;
  const std::vector<bool>* run = RunFor(id, bit);
  if (!run) return others_.count(id) != 0;
  return bit < run->size() && (*run)[bit];
}

void IdSet::Clear() {
  directories_ = {};
  files_ = {};
  others_.clear();
}

}  // namespace refsdig

#include "complete/rename_join.h"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <utility>

namespace refsdig {
namespace {

class DisjointSets {
 public:
  explicit DisjointSets(std::size_t count) : parent_(count), size_(count, 1) {
    std::iota(parent_.begin(), parent_.end(), std::size_t{0});
  }
  std::size_t Find(std::size_t at) {
    std::size_t root = at;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[at] != root) at = std::exchange(parent_[at], root);
    return root;
  }
  void Unite(std::size_t a, std::size_t b) {
    a = Find(a);
    b = Find(b);
    if (a == b) return;
    if (size_[a] < size_[b]) std::swap(a, b);
    parent_[b] = a;
    size_[a] += size_[b];
  }

 private:
  std::vector<std::size_t> parent_;
  std::vector<std::size_t> size_;
};

// Joins the candidates of one group of equal evidence, unless two of them
// are live: two files the live metadata lists at once are two files, and
// the evidence then cannot say which of them the others were.
void JoinGroup(const std::vector<RenameCandidate>& candidates, const std::size_t* first,
               const std::size_t* last, DisjointSets& sets) {
  if (last - first < 2) return;
  std::size_t live = 0;
  for (const std::size_t* at = first; at != last; ++at)
    if (candidates[*at].live) ++live;
  if (live > 1) return;
  for (const std::size_t* at = first + 1; at != last; ++at) sets.Unite(*first, *at);
}

}  // namespace

std::vector<std::size_t> JoinRenamedFiles(const std::vector<RenameCandidate>& candidates,
                                          std::vector<CreationMark>& marks) {
  const std::size_t count = candidates.size();
  DisjointSets sets(count);

  std::vector<std::size_t> group;
  for (std::size_t i = 0; i < count; ++i)
    if (candidates[i].recordValue) group.push_back(i);
  std::sort(group.begin(), group.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(*candidates[a].recordValue, a) < std::pair(*candidates[b].recordValue, b);
  });
  for (std::size_t begin = 0; begin < group.size();) {
    const std::uint64_t value = *candidates[group[begin]].recordValue;
    std::size_t end = begin + 1;
    while (end < group.size() && *candidates[group[end]].recordValue == value) ++end;
    JoinGroup(candidates, group.data() + begin, group.data() + end, sets);
    begin = end;
  }

  const auto markKey = [](const CreationMark& m) {
    return std::tuple(m.creation, m.runStart, m.runLength);
  };
  std::sort(marks.begin(), marks.end(), [&](const CreationMark& a, const CreationMark& b) {
    return std::tuple(markKey(a), a.candidate) < std::tuple(markKey(b), b.candidate);
  });
  for (std::size_t begin = 0; begin < marks.size();) {
    std::size_t end = begin + 1;
    while (end < marks.size() && markKey(marks[end]) == markKey(marks[begin])) ++end;
    // Sightings of one candidate sort together: each candidate once.
    group.clear();
    for (std::size_t at = begin; at < end; ++at)
      if (marks[at].candidate < count && (group.empty() || group.back() != marks[at].candidate))
        group.push_back(marks[at].candidate);
    JoinGroup(candidates, group.data(), group.data() + group.size(), sets);
    begin = end;
  }

  // Two groups of one file each may still have met in a live file of each
  // (one by value, one by creation): such a set is left wholly apart.
  std::vector<std::size_t> live(count, 0);
  std::vector<std::size_t> lowest(count, count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t root = sets.Find(i);
    if (candidates[i].live) ++live[root];
    lowest[root] = std::min(lowest[root], i);
  }
  std::vector<std::size_t> joined(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t root = sets.Find(i);
    joined[i] = live[root] > 1 ? i : lowest[root];
  }
  return joined;
}

}  // namespace refsdig

#include "host/items/reallocated_runs.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace refsdig::host {
namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>;  // [first, end) in clusters

// The clusters that hold a file's data: its runs, sparse ones left out,
// cut where its size ends. Runs come from disk: an end past 2^64 is cut.
template <class Visit>
void ForEachDataRange(const Item& item, std::uint64_t clusterBytes, Visit visit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t left = kMax;
  if (clusterBytes != 0) left = item.size / clusterBytes + (item.size % clusterBytes != 0);
  for (const ClusterRun& run : item.runs) {
    if (left == 0) break;
    const std::uint64_t count = std::min(run.count, left);
    left -= count;
    if (run.first < 0 || count == 0) continue;  // sparse, or nonsense
    const auto first = static_cast<std::uint64_t>(run.first);
    visit(Range{first, count > kMax - first ? kMax : first + count});
  }
}

class ClusterSet {
 public:
  void Add(Range range) { ranges_.push_back(range); }

  void Seal() {
    std::sort(ranges_.begin(), ranges_.end());
    std::vector<Range> merged;
    for (const Range& range : ranges_) {
      if (!merged.empty() && range.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, range.second);
      else
        merged.push_back(range);
    }
    ranges_ = std::move(merged);
    below_.assign(ranges_.size() + 1, 0);
    for (std::size_t i = 0; i < ranges_.size(); ++i)
      below_[i + 1] = below_[i] + (ranges_[i].second - ranges_[i].first);
  }

  [[nodiscard]] bool Empty() const { return ranges_.empty(); }

  // Clusters of the set in [range.first, range.second).
  [[nodiscard]] std::uint64_t Overlap(Range range) const {
    return Below(range.second) - Below(range.first);
  }

 private:
  // Clusters of the set below `cluster`.
  [[nodiscard]] std::uint64_t Below(std::uint64_t cluster) const {
    // The first range that begins at or after the cluster.
    const auto after =
        std::lower_bound(ranges_.begin(), ranges_.end(), cluster,
                         [](const Range& range, std::uint64_t c) { return range.first < c; });
    const auto index = static_cast<std::size_t>(after - ranges_.begin());
    if (index == 0) return 0;
    const Range& before = ranges_[index - 1];
    return below_[index - 1] + (std::min(cluster, before.second) - before.first);
  }

  std::vector<Range> ranges_;
  std::vector<std::uint64_t> below_;  // below_[i]: clusters in ranges_[0..i)
};

ClusterSet LiveClusters(const ItemList& items, std::uint64_t clusterBytes) {
  ClusterSet live;
  for (const Item& item : items)
    if (item.state == ItemState::kLive && !item.IsDirectory())
      ForEachDataRange(item, clusterBytes, [&live](Range range) { live.Add(range); });
  live.Seal();
  return live;
}

}  // namespace

std::uint64_t MarkReallocated(ItemList& items, std::uint64_t clusterBytes) {
  // Only a deleted file can lose its clusters; without one the live files'
  // clusters (an array the size of the listing) need not be gathered. The
  // same pass over the items clears their counts.
  const auto deletedFile = [](const Item& item) { return item.IsDeleted() && !item.IsDirectory(); };
  bool anyDeletedFile = false;
  for (Item& item : items) {
    item.reallocatedClusters = 0;
    anyDeletedFile = anyDeletedFile || deletedFile(item);
  }
  if (!anyDeletedFile) return 0;
  const ClusterSet live = LiveClusters(items, clusterBytes);
  std::uint64_t marked = 0;
  for (Item& item : items) {
    if (!deletedFile(item) || live.Empty()) continue;
    ForEachDataRange(item, clusterBytes,
                     [&](Range range) { item.reallocatedClusters += live.Overlap(range); });
    marked += item.IsReallocated();
  }
  return marked;
}

std::vector<std::uint64_t> LiveOverlaps(const ItemList& items,
                                        const std::vector<const Item*>& others,
                                        std::uint64_t clusterBytes) {
  std::vector<std::uint64_t> overlaps(others.size(), 0);
  if (others.empty()) return overlaps;
  const ClusterSet live = LiveClusters(items, clusterBytes);
  if (live.Empty()) return overlaps;
  for (std::size_t i = 0; i < others.size(); ++i)
    ForEachDataRange(*others[i], clusterBytes,
                     [&](Range range) { overlaps[i] += live.Overlap(range); });
  return overlaps;
}

std::uint64_t DataClusterCount(const Item& item, std::uint64_t clusterBytes) {
  std::uint64_t clusters = 0;
  ForEachDataRange(item, clusterBytes,
                   [&clusters](Range range) { clusters += range.second - range.first; });
  return clusters;
}

Overwriting OverwritingOf(const Item& item, std::uint64_t clusterBytes) {
  if (!item.IsReallocated()) return Overwriting::kNone;
  return item.reallocatedClusters >= DataClusterCount(item, clusterBytes) ? Overwriting::kWhole
                                                                          : Overwriting::kPartly;
}

const char* OverwrittenText(Overwriting overwriting) {
  switch (overwriting) {
    case Overwriting::kWhole: return "overwritten";
    case Overwriting::kPartly: return "partly overwritten";
    case Overwriting::kNone: break;
  }
  return nullptr;
}

}  // namespace refsdig::host

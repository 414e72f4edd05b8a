#include "host/session/live_reconciliation.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>

namespace refsdig::host {

namespace {

std::size_t HashOf(const ItemKey& key) {
  // The name's hash is a good one already; the time and kind are mixed in.
  return (key.nameHash ^ (key.created * 0x9E3779B97F4A7C15u) ^ key.directory) * 0xD6E8FEB86659FD93u;
}

// The partition point of [first, last) under `holds`, searched from the
// front in growing steps: a short run costs a few looks near its start, a
// long one (namesakes on a hostile disk) no more than a binary search.
template <typename Iterator, typename Holds>
Iterator GallopTo(Iterator first, Iterator last, Holds holds) {
  std::ptrdiff_t step = 1;
  while (last - first > step && holds(first[step])) {
    first += step;
    step *= 2;
  }
  return std::partition_point(first, first + std::min(step, last - first), holds);
}

}  // namespace

ItemKey KeyOf(const Item& item) {
  return {item.IsDirectory(), item.created, std::hash<std::string_view>{}(item.name)};
}

LiveWalkIndex::LiveWalkIndex(const ItemList& walk) {
  byKey_.reserve(walk.size());
  for (const Item& item : walk)
    if (item.id != kRootId) byKey_.push_back({KeyOf(item), item.parentId, &item});
  // Namesakes of one directory: the live ones first, each kind in the walk's
  // order (the sort is stable), so that the one to match is the first of its
  // range.
  std::stable_sort(byKey_.begin(), byKey_.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.item->name != b.item->name) return a.item->name < b.item->name;
    if (a.parentId != b.parentId) return a.parentId < b.parentId;
    const bool aLive = a.item->state == ItemState::kLive;
    const bool bLive = b.item->state == ItemState::kLive;
    return aLive && !bLive;
  });
  if (byKey_.size() >= kNoKey / 2) return;
  std::size_t keys = 0;
  for (std::size_t i = 0; i < byKey_.size(); ++i)
    if (i == 0 || byKey_[i].key != byKey_[i - 1].key) ++keys;
  firstOfKey_.assign(std::bit_ceil(2 * keys + 1), kNoKey);
  const std::size_t mask = firstOfKey_.size() - 1;
  for (std::size_t i = 0; i < byKey_.size(); ++i) {
    if (i != 0 && byKey_[i].key == byKey_[i - 1].key) continue;
    std::size_t slot = HashOf(byKey_[i].key) & mask;
    while (firstOfKey_[slot] != kNoKey) slot = (slot + 1) & mask;
    firstOfKey_[slot] = static_cast<std::uint32_t>(i);
  }
}

std::size_t LiveWalkIndex::FirstOf(const ItemKey& key) const {
  if (firstOfKey_.empty())
    return static_cast<std::size_t>(
        std::partition_point(byKey_.begin(), byKey_.end(),
                             [&](const Keyed& a) { return a.key < key; }) -
        byKey_.begin());
  // At least half the slots are empty, so every probe ends.
  const std::size_t mask = firstOfKey_.size() - 1;
  for (std::size_t slot = HashOf(key) & mask; firstOfKey_[slot] != kNoKey; slot = (slot + 1) & mask)
    if (byKey_[firstOfKey_[slot]].key == key) return firstOfKey_[slot];
  return byKey_.size();
}

const Item* LiveWalkIndex::Match(const Item& item, std::optional<std::int64_t> parentId) const {
  const ItemKey key = KeyOf(item);
  const auto keyFirst = byKey_.begin() + static_cast<std::ptrdiff_t>(FirstOf(key));
  // The key's run, then within it: <0, 0, >0 as a walk item lies before, in
  // or after what is wanted. Searches, not scans, however many namesakes a
  // hostile disk holds.
  const auto keyLast =
      GallopTo(keyFirst, byKey_.end(), [&](const Keyed& a) { return a.key == key; });
  const auto order = [&](const Keyed& a) {
    if (const int names = a.item->name.compare(item.name); names != 0) return names;
    if (!parentId || a.parentId == *parentId) return 0;
    return a.parentId < *parentId ? -1 : 1;
  };
  const auto first =
      std::partition_point(keyFirst, keyLast, [&](const Keyed& a) { return order(a) < 0; });
  const auto last =
      std::partition_point(first, keyLast, [&](const Keyed& a) { return order(a) <= 0; });
  if (first == last) return nullptr;
  if (!parentId && last - first > 1) return nullptr;
  return first->item;
}

namespace {

class Reconciler {
 public:
  Reconciler(ItemList& committed, const LiveWalkIndex& walk, bool walkWhole)
      : committed_(committed), walk_(walk), walkWhole_(walkWhole) {
    // Every committed directory's identifier once, with the walk's directory
    // it turned out to be and whether the queue below took it.
    directories_.push_back({kRootId, kRootId, true});
    for (const Item& item : committed_)
      if (item.IsDirectory() && item.id != kRootId)
        directories_.push_back({item.id, std::nullopt, false});
    std::sort(directories_.begin(), directories_.end(),
              [](const Directory& a, const Directory& b) { return a.id < b.id; });
    directories_.erase(
        std::unique(directories_.begin(), directories_.end(),
                    [](const Directory& a, const Directory& b) { return a.id == b.id; }),
        directories_.end());
  }

  ReconcileCounts Run() {
    // The committed items by parent, each parent's in their own order; the
    // parent beside each, so that sorting and searching stay in one array.
    std::vector<ByParent> byParent;
    byParent.reserve(committed_.size());
    for (std::size_t i = 0; i < committed_.size(); ++i)
      if (committed_[i].id != kRootId) byParent.push_back({committed_[i].parentId, i});
    std::sort(byParent.begin(), byParent.end());
    std::vector<bool> done(committed_.size(), false);
    // Parents before children, from the root, each directory once however
    // its identifiers loop.
    std::deque<std::int64_t> queue{kRootId};
    while (!queue.empty()) {
      const std::int64_t parent = queue.front();
      queue.pop_front();
      const auto first = std::partition_point(byParent.begin(), byParent.end(),
                                              [&](const ByParent& b) { return b.parent < parent; });
      const auto last =
          GallopTo(first, byParent.end(), [&](const ByParent& b) { return b.parent == parent; });
      if (first == last) continue;
      // The walk's directory that this one turned out to be, if any.
      const Directory* at = Find(parent);
      const std::optional<std::int64_t> mapped = at ? at->walkId : std::nullopt;
      const std::int64_t* walkParent = mapped ? &*mapped : nullptr;
      for (auto it = first; it != last; ++it) {
        const std::size_t i = it->index;
        done[i] = true;
        Settle(i, walkParent, true);
        if (committed_[i].IsDirectory()) {
          Directory* directory = Find(committed_[i].id);
          if (directory && !directory->queued) {
            directory->queued = true;
            queue.push_back(committed_[i].id);
          }
        }
      }
    }
    // What hangs under no directory that reaches the root.
    for (std::size_t i = 0; i < committed_.size(); ++i)
      if (!done[i] && committed_[i].id != kRootId) Settle(i, nullptr, false);
    return counts_;
  }

 private:
  struct Directory {
    std::int64_t id;
    std::optional<std::int64_t> walkId;  // the first walk directory it matched
    bool queued = false;
  };

  struct ByParent {
    std::int64_t parent;
    std::size_t index;
    auto operator<=>(const ByParent&) const = default;
  };

  Directory* Find(std::int64_t id) {
    const auto at = std::lower_bound(directories_.begin(), directories_.end(), id,
                                     [](const Directory& d, std::int64_t v) { return d.id < v; });
    return at != directories_.end() && at->id == id ? &*at : nullptr;
  }

  // The walk's item that is `committed_[i]`: one in the directory its parent
  // matched; none when its parent matched nothing (a file left behind in a
  // folder that is gone is not the file now live elsewhere); and for an item
  // whose folder never turned up (`walkParent` none), the only one of its
  // kind, name and creation time.
  const Item* Match(std::size_t i, const std::int64_t* walkParent, bool placed) const {
    if (placed && !walkParent) return nullptr;
    return walk_.Match(committed_[i],
                       walkParent ? std::optional<std::int64_t>(*walkParent) : std::nullopt);
  }

  void Settle(std::size_t i, const std::int64_t* walkParent, bool placed) {
    Item& item = committed_[i];
    const Item* const match = Match(i, walkParent, placed);
    if (match && item.IsDirectory())
      if (Directory* directory = Find(item.id); directory && !directory->walkId)
        directory->walkId = match->id;
    if (!match && !walkWhole_) {
      item.state = ItemState::kUnknown;
      ++counts_.unknown;
      return;
    }
    if (!match || match->state != ItemState::kLive) {
      item.state = ItemState::kDeleted;
      ++counts_.deleted;
      return;
    }
    // The live metadata holds the current record; a copy the complete
    // search committed may be an older one.
    const Item& live = *match;
    item.state = ItemState::kLive;
    item.size = live.size;
    item.attributes = live.attributes;
    item.created = live.created;
    item.modified = live.modified;
    item.changed = live.changed;
    item.accessed = live.accessed;
    item.runs = live.runs;
    ++counts_.live;
  }

  ItemList& committed_;
  const LiveWalkIndex& walk_;
  bool walkWhole_;
  std::vector<Directory> directories_;  // committed directories, by identifier
  ReconcileCounts counts_;
};

}  // namespace

ReconcileCounts ReconcileWithLiveWalk(ItemList& committed, const LiveWalkIndex& liveWalk,
                                      bool walkWhole) {
  return Reconciler(committed, liveWalk, walkWhole).Run();
}

ReconcileCounts ReconcileWithLiveWalk(ItemList& committed, const ItemList& liveWalk,
                                      bool walkWhole) {
  return ReconcileWithLiveWalk(committed, LiveWalkIndex(liveWalk), walkWhole);
}

void MarkStateUnknown(ItemList& items) {
  for (Item& item : items) item.state = ItemState::kUnknown;
}

}  // namespace refsdig::host

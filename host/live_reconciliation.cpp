#include "host/live_reconciliation.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>

namespace refsdig::host {
namespace {

// What an item is, apart from the number a search gave it. A creation time
// stays with a file through renames of its folder and new versions of its
// record, so with the name it tells one file from its namesakes. The name
// takes part through its hash, so that sorting compares numbers only;
// items of one key are then told apart by their names themselves.
struct Key {
  bool directory;
  std::uint64_t created;
  std::size_t nameHash;
  auto operator<=>(const Key&) const = default;
};

Key KeyOf(const Item& item) {
  return {item.IsDirectory(), item.created, std::hash<std::string_view>{}(item.name)};
}

class Reconciler {
 public:
  Reconciler(std::vector<Item>& committed, const std::vector<Item>& walk, bool walkWhole)
      : committed_(committed), walk_(walk), walkWhole_(walkWhole) {
    byKey_.reserve(walk_.size());
    for (std::size_t i = 0; i < walk_.size(); ++i)
      if (walk_[i].id != kRootId) byKey_.push_back({KeyOf(walk_[i]), walk_[i].parentId, i});
    // Namesakes stay in the walk's order, as the first live one of them wins.
    std::sort(byKey_.begin(), byKey_.end());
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
    // The committed items by parent, each parent's in their own order.
    std::vector<std::size_t> byParent;
    byParent.reserve(committed_.size());
    for (std::size_t i = 0; i < committed_.size(); ++i)
      if (committed_[i].id != kRootId) byParent.push_back(i);
    std::sort(byParent.begin(), byParent.end(), [this](std::size_t a, std::size_t b) {
      return std::tie(committed_[a].parentId, a) < std::tie(committed_[b].parentId, b);
    });
    std::vector<bool> done(committed_.size(), false);
    // Parents before children, from the root, each directory once however
    // its identifiers loop.
    std::deque<std::int64_t> queue{kRootId};
    while (!queue.empty()) {
      const std::int64_t parent = queue.front();
      queue.pop_front();
      const auto [first, last] =
          std::equal_range(byParent.begin(), byParent.end(), parent, ParentLess{committed_});
      if (first == last) continue;
      // The walk's directory that this one turned out to be, if any.
      const Directory* at = Find(parent);
      const std::optional<std::int64_t> mapped = at ? at->walkId : std::nullopt;
      const std::int64_t* walkParent = mapped ? &*mapped : nullptr;
      for (auto it = first; it != last; ++it) {
        const std::size_t i = *it;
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

  // A walk item by key, then by the directory it lies in, then by its
  // place in the walk, so that namesakes in one directory come in order.
  struct Keyed {
    Key key;
    std::int64_t parentId;
    std::size_t index;
    auto operator<=>(const Keyed&) const = default;
  };
  struct Placed {
    Key key;
    std::int64_t parentId;
  };
  struct KeyOnlyLess {
    bool operator()(const Keyed& a, const Key& b) const { return a.key < b; }
    bool operator()(const Key& a, const Keyed& b) const { return a < b.key; }
  };
  struct PlacedLess {
    bool operator()(const Keyed& a, const Placed& b) const {
      return std::tie(a.key, a.parentId) < std::tie(b.key, b.parentId);
    }
    bool operator()(const Placed& a, const Keyed& b) const {
      return std::tie(a.key, a.parentId) < std::tie(b.key, b.parentId);
    }
  };

  struct ParentLess {
    const std::vector<Item>& items;
    bool operator()(std::size_t i, std::int64_t parent) const { return items[i].parentId < parent; }
    bool operator()(std::int64_t parent, std::size_t i) const { return parent < items[i].parentId; }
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
  std::optional<std::size_t> Match(std::size_t i, const std::int64_t* walkParent,
                                   bool placed) const {
    if (placed && !walkParent) return std::nullopt;
    const Item& item = committed_[i];
    const Key key = KeyOf(item);
    if (!walkParent) {
      // Anywhere in the walk, but only if it is the only one.
      auto [first, last] = std::equal_range(byKey_.begin(), byKey_.end(), key, KeyOnlyLess{});
      std::optional<std::size_t> only;
      for (; first != last; ++first) {
        if (walk_[first->index].name != item.name) continue;
        if (only) return std::nullopt;
        only = first->index;
      }
      return only;
    }
    // In the walk's directory: a live one wins, else the first.
    auto [first, last] =
        std::equal_range(byKey_.begin(), byKey_.end(), Placed{key, *walkParent}, PlacedLess{});
    std::optional<std::size_t> chosen;
    for (; first != last; ++first) {
      const std::size_t candidate = first->index;
      if (walk_[candidate].name != item.name) continue;
      if (walk_[candidate].state == ItemState::kLive) return candidate;
      if (!chosen) chosen = candidate;
    }
    return chosen;
  }

  void Settle(std::size_t i, const std::int64_t* walkParent, bool placed) {
    Item& item = committed_[i];
    const std::optional<std::size_t> match = Match(i, walkParent, placed);
    if (match && item.IsDirectory())
      if (Directory* directory = Find(item.id); directory && !directory->walkId)
        directory->walkId = walk_[*match].id;
    if (!match && !walkWhole_) {
      item.state = ItemState::kUnknown;
      ++counts_.unknown;
      return;
    }
    if (!match || walk_[*match].state != ItemState::kLive) {
      item.state = ItemState::kDeleted;
      ++counts_.deleted;
      return;
    }
    // The live metadata holds the current record; a copy the complete
    // search committed may be an older one.
    const Item& live = walk_[*match];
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

  std::vector<Item>& committed_;
  const std::vector<Item>& walk_;
  bool walkWhole_;
  std::vector<Keyed> byKey_;            // walk items, by key then order
  std::vector<Directory> directories_;  // committed directories, by identifier
  ReconcileCounts counts_;
};

}  // namespace

ReconcileCounts ReconcileWithLiveWalk(std::vector<Item>& committed,
                                      const std::vector<Item>& liveWalk, bool walkWhole) {
  return Reconciler(committed, liveWalk, walkWhole).Run();
}

void MarkStateUnknown(std::vector<Item>& items) {
  for (Item& item : items) item.state = ItemState::kUnknown;
}

}  // namespace refsdig::host

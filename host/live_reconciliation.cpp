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
// takes part through its hash first, so that sorting compares names only
// where the numbers are equal.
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
  Reconciler(ItemList& committed, const ItemList& walk, bool walkWhole)
      : committed_(committed), walk_(walk), walkWhole_(walkWhole) {
    byKey_.reserve(walk_.size());
    for (std::size_t i = 0; i < walk_.size(); ++i)
      if (walk_[i].id != kRootId) byKey_.push_back({KeyOf(walk_[i]), walk_[i].parentId, i});
    // Namesakes of one directory: the live ones first, each kind in the
    // walk's order, so that the one to match is the first of its range.
    std::sort(byKey_.begin(), byKey_.end(), [this](const Keyed& a, const Keyed& b) {
      if (a.key != b.key) return a.key < b.key;
      const Item& x = walk_[a.index];
      const Item& y = walk_[b.index];
      if (x.name != y.name) return x.name < y.name;
      if (a.parentId != b.parentId) return a.parentId < b.parentId;
      const bool xLive = x.state == ItemState::kLive;
      const bool yLive = y.state == ItemState::kLive;
      if (xLive != yLive) return xLive;
      return a.index < b.index;
    });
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

  // A walk item by key and name, then by the directory it lies in.
  struct Keyed {
    Key key;
    std::int64_t parentId;
    std::size_t index;
  };
  // What a committed item is looked up by: its key and name, and in a
  // directory when `parentId` is set.
  struct Wanted {
    Key key;
    std::string_view name;
    std::optional<std::int64_t> parentId;
  };
  struct WantedLess {
    const ItemList& walk;
    // <0, 0, >0 as the walk item lies before, in or after what is wanted.
    [[nodiscard]] int Compare(const Keyed& a, const Wanted& b) const {
      if (a.key != b.key) return a.key < b.key ? -1 : 1;
      const int names = std::string_view(walk[a.index].name).compare(b.name);
      if (names != 0) return names;
      if (!b.parentId || a.parentId == *b.parentId) return 0;
      return a.parentId < *b.parentId ? -1 : 1;
    }
    bool operator()(const Keyed& a, const Wanted& b) const { return Compare(a, b) < 0; }
    bool operator()(const Wanted& a, const Keyed& b) const { return Compare(b, a) > 0; }
  };

  struct ParentLess {
    const ItemList& items;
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
    // One search each, however many namesakes a hostile disk holds.
    const Item& item = committed_[i];
    Wanted wanted{KeyOf(item), item.name, std::nullopt};
    if (walkParent) wanted.parentId = *walkParent;
    const auto [first, last] =
        std::equal_range(byKey_.begin(), byKey_.end(), wanted, WantedLess{walk_});
    if (first == last) return std::nullopt;
    // Anywhere in the walk, only if it is the only one; in the walk's
    // directory, a live one wins, else the first.
    if (!walkParent && last - first > 1) return std::nullopt;
    return first->index;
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

  ItemList& committed_;
  const ItemList& walk_;
  bool walkWhole_;
  std::vector<Keyed> byKey_;            // walk items, by key then order
  std::vector<Directory> directories_;  // committed directories, by identifier
  ReconcileCounts counts_;
};

}  // namespace

ReconcileCounts ReconcileWithLiveWalk(ItemList& committed, const ItemList& liveWalk,
                                      bool walkWhole) {
  return Reconciler(committed, liveWalk, walkWhole).Run();
}

void MarkStateUnknown(ItemList& items) {
  for (Item& item : items) item.state = ItemState::kUnknown;
}

}  // namespace refsdig::host

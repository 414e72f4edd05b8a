#include "host/live_reconciliation.h"

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace refsdig::host {
namespace {

// What an item is, apart from the number a search gave it. A creation time
// stays with a file through renames of its folder and new versions of its
// record, so with the name it tells one file from its namesakes.
std::string KeyOf(const Item& item) {
  std::string key;
  key.reserve(1 + sizeof item.created + item.name.size());
  key.push_back(item.IsDirectory() ? 'd' : 'f');
  for (std::size_t shift = 0; shift < 64; shift += 8)
    key.push_back(static_cast<char>(item.created >> shift));
  key += item.name;
  return key;
}

class Reconciler {
 public:
  Reconciler(std::vector<Item>& committed, const std::vector<Item>& walk, bool walkWhole)
      : committed_(committed), walk_(walk), walkWhole_(walkWhole) {
    for (std::size_t i = 0; i < walk_.size(); ++i)
      if (walk_[i].id != kRootId) byKey_[KeyOf(walk_[i])].push_back(i);
  }

  ReconcileCounts Run() {
    std::unordered_map<std::int64_t, std::vector<std::size_t>> childrenOf;
    for (std::size_t i = 0; i < committed_.size(); ++i)
      if (committed_[i].id != kRootId) childrenOf[committed_[i].parentId].push_back(i);
    std::vector<bool> done(committed_.size(), false);
    // Parents before children, from the root, each directory once however
    // its identifiers loop.
    walkDirectoryOf_[kRootId] = kRootId;
    std::deque<std::int64_t> queue{kRootId};
    std::unordered_set<std::int64_t> queued{kRootId};
    while (!queue.empty()) {
      const std::int64_t parent = queue.front();
      queue.pop_front();
      const auto children = childrenOf.find(parent);
      if (children == childrenOf.end()) continue;
      const auto mapped = walkDirectoryOf_.find(parent);
      // Copied: settling a directory adds to the map.
      const std::int64_t mappedId = mapped == walkDirectoryOf_.end() ? 0 : mapped->second;
      const std::int64_t* walkParent = mapped == walkDirectoryOf_.end() ? nullptr : &mappedId;
      for (const std::size_t i : children->second) {
        done[i] = true;
        Settle(i, walkParent, true);
        if (committed_[i].IsDirectory() && queued.insert(committed_[i].id).second)
          queue.push_back(committed_[i].id);
      }
    }
    // What hangs under no directory that reaches the root.
    for (std::size_t i = 0; i < committed_.size(); ++i)
      if (!done[i] && committed_[i].id != kRootId) Settle(i, nullptr, false);
    return counts_;
  }

 private:
  // The walk's item that is `committed_[i]`: one in the directory its parent
  // matched; none when its parent matched nothing (a file left behind in a
  // folder that is gone is not the file now live elsewhere); and for an item
  // whose folder never turned up (`walkParent` none), the only one of its
  // kind, name and creation time.
  std::optional<std::size_t> Match(std::size_t i, const std::int64_t* walkParent,
                                   bool placed) const {
    if (placed && !walkParent) return std::nullopt;
    const auto found = byKey_.find(KeyOf(committed_[i]));
    if (found == byKey_.end()) return std::nullopt;
    if (!walkParent) {
      if (found->second.size() != 1) return std::nullopt;
      return found->second.front();
    }
    std::optional<std::size_t> chosen;
    for (const std::size_t candidate : found->second) {
      if (walk_[candidate].parentId != *walkParent) continue;
      if (!chosen ||
          (walk_[candidate].state == ItemState::kLive && walk_[*chosen].state != ItemState::kLive))
        chosen = candidate;
    }
    return chosen;
  }

  void Settle(std::size_t i, const std::int64_t* walkParent, bool placed) {
    Item& item = committed_[i];
    const std::optional<std::size_t> match = Match(i, walkParent, placed);
    if (match && item.IsDirectory()) walkDirectoryOf_.emplace(item.id, walk_[*match].id);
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
  std::unordered_map<std::string, std::vector<std::size_t>> byKey_;
  std::unordered_map<std::int64_t, std::int64_t>
      walkDirectoryOf_;  // committed directory -> the walk's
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

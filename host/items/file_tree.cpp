#include "host/items/file_tree.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>

#include "host/base/task_group.h"

namespace refsdig::host {
namespace {

// Of two items with one identifier, the one to keep: a live sighting, else
// one whose state is unknown, else the first.
int Rank(const Item& item) {
  switch (item.state) {
    case ItemState::kLive: return 0;
    case ItemState::kUnknown: return 1;
    case ItemState::kDeleted: break;
  }
  return 2;
}
bool Prefer(const Item& candidate, const Item& kept) { return Rank(candidate) < Rank(kept); }

// Below this the threads would cost more than the sorting.
constexpr std::size_t kItemsToSortInParallel = 16384;

// Sorts values of which no two are equal, as std::sort would, in a piece per
// thread and then merging the pieces pairwise, a round's pairs each on a
// thread of its own: a million identifiers took 40 to 80 ms on one thread.
template <typename T>
void SortInPieces(std::vector<T>& values) {
  const std::size_t pieces = values.size() < kItemsToSortInParallel
                                 ? 1
                                 : ThreadsFor(values.size() / kItemsToSortInParallel);
  std::vector<std::size_t> bounds;
  for (std::size_t piece = 0; piece <= pieces; ++piece)
    bounds.push_back(values.size() / pieces * piece + std::min(piece, values.size() % pieces));
  const auto at = [&values](std::size_t offset) {
    return values.begin() + static_cast<std::ptrdiff_t>(offset);
  };
  ForEachInParallel(pieces, [&]() -> PieceWorker {
    return [&](std::size_t piece) { std::sort(at(bounds[piece]), at(bounds[piece + 1])); };
  });
  while (bounds.size() > 2) {
    ForEachInParallel((bounds.size() - 1) / 2, [&]() -> PieceWorker {
      return [&](std::size_t pair) {
        std::inplace_merge(at(bounds[2 * pair]), at(bounds[2 * pair + 1]),
                           at(bounds[2 * pair + 2]));
      };
    });
    std::vector<std::size_t> merged;
    for (std::size_t i = 0; i < bounds.size(); i += 2) merged.push_back(bounds[i]);
    if (merged.back() != bounds.back()) merged.push_back(bounds.back());
    bounds = std::move(merged);
  }
}

}  // namespace

FileTree::FileTree(ItemList items) : items_(std::move(items)) {
  const std::vector<IdIndex> byId = SqueezeDuplicates();
  entries_.resize(items_.size());
  Link(byId);
  PlaceDepths();
}

std::vector<FileTree::IdIndex> FileTree::SqueezeDuplicates() {
  // One sorted array of (identifier, index) instead of a hash map: a
  // million items cost 16 bytes each in one block, not a heap node apiece.
  std::vector<IdIndex> sighted;
  sighted.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    // The root itself is not an entry of its own tree.
    if (items_[i].id == kRootId)
      ++leftOut_;
    else
      sighted.push_back({items_[i].id, i});
  }
  // Each item's index differs: no two are equal.
  SortInPieces(sighted);

  // Of each identifier's sightings the first in order keeps its place and
  // takes the best one's values (a live one wins, else the first).
  constexpr std::size_t kDropped = kNone;
  std::vector<std::size_t> source(items_.size(), kDropped);
  for (std::size_t group = 0; group < sighted.size();) {
    const std::size_t first = sighted[group].index;
    std::size_t best = first;
    std::size_t next = group + 1;
    for (; next < sighted.size() && sighted[next].id == sighted[group].id; ++next)
      if (Prefer(items_[sighted[next].index], items_[best])) best = sighted[next].index;
    leftOut_ += next - group - 1;
    source[first] = best;
    group = next;
  }
  // Squeezed in place: a second array of a million items would double the
  // listing's memory. A slot written is never below one still to be read.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (source[i] == kDropped) continue;
    if (kept != source[i]) items_[kept] = std::move(items_[source[i]]);
    source[i] = kept++;
  }
  while (items_.size() > kept) items_.pop_back();

  // The index again, one entry per identifier, pointing where it now lies.
  std::size_t unique = 0;
  for (std::size_t group = 0; group < sighted.size(); ++unique) {
    const std::int64_t id = sighted[group].id;
    sighted[unique] = {id, source[sighted[group].index]};
    while (group < sighted.size() && sighted[group].id == id) ++group;
  }
  sighted.resize(unique);
  return sighted;
}

void FileTree::Link(const std::vector<IdIndex>& byId) {
  const auto indexOf = [&byId](std::int64_t id) -> std::size_t {
    const auto found = std::lower_bound(byId.begin(), byId.end(), IdIndex{id, 0});
    return found != byId.end() && found->id == id ? found->index : kNone;
  };

  // The parent each item would have: the root, another item (a directory),
  // or none (missing parent, or a file named as parent). Siblings come
  // together, so the last parent looked up is usually the next one too.
  constexpr std::size_t kToRoot = kNone;
  std::vector<std::size_t> wanted(items_.size(), kOrphans);
  std::int64_t lastParent = kRootId;
  std::size_t lastIndex = kNone;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    // Counted here, where each item is read anyway: a pass of its own over
    // a million items took 12 ms.
    directories_ += items_[i].IsDirectory() ? 1 : 0;
    const std::int64_t parent = items_[i].parentId;
    if (parent == kRootId) {
      wanted[i] = kToRoot;
      continue;
    }
    if (parent != lastParent) {
      lastParent = parent;
      lastIndex = indexOf(parent);
    }
    if (lastIndex != kNone && lastIndex != i && items_[lastIndex].IsDirectory())
      wanted[i] = lastIndex;
  }

  // Follow each chain upwards once; a chain that comes back to itself is cut
  // where it closes, and the item there becomes an orphan.
  enum : std::uint8_t { kUnseen, kOnChain, kSettled };
  std::vector<std::uint8_t> state(items_.size(), kUnseen);
  std::vector<std::size_t> chain;
  for (std::size_t start = 0; start < items_.size(); ++start) {
    chain.clear();
    std::size_t at = start;
    while (state[at] == kUnseen) {
      state[at] = kOnChain;
      chain.push_back(at);
      const std::size_t up = wanted[at];
      if (up == kToRoot || up == kOrphans) break;
      if (state[up] == kOnChain) {
        wanted[at] = kOrphans;
        break;
      }
      at = up;
    }
    for (std::size_t settled : chain) state[settled] = kSettled;
  }

  for (std::size_t i = 0; i < items_.size(); ++i) {
    entries_[i].parent = wanted[i];
    if (wanted[i] == kToRoot)
      rootChildren_.push_back(i);
    else if (wanted[i] == kOrphans)
      orphanChildren_.push_back(i);
    else
      entries_[wanted[i]].children.push_back(i);
  }
}

// Sorts entries by name, then identifier. Each carries its name's first 16
// bytes as two big-endian numbers, zero-padded: they order as the bytes do,
// so the names themselves, 130 bytes apart in memory, are compared only
// where those bytes tie.
class ByNameSorter {
 public:
  explicit ByNameSorter(const ItemList& items) : items_(items) {}

  void Sort(std::vector<std::size_t>& indices) {
    keyed_.clear();
    keyed_.reserve(indices.size());
    for (const std::size_t index : indices) {
      const std::string& name = items_[index].name;
      keyed_.push_back({Prefix(name, 0), Prefix(name, 8), index});
    }
    std::sort(keyed_.begin(), keyed_.end(), [this](const Keyed& a, const Keyed& b) {
      if (a.high != b.high) return a.high < b.high;
      if (a.low != b.low) return a.low < b.low;
      const Item& first = items_[a.index];
      const Item& second = items_[b.index];
      if (const int order = first.name.compare(second.name); order != 0) return order < 0;
      return first.id < second.id;
    });
    for (std::size_t i = 0; i < keyed_.size(); ++i) indices[i] = keyed_[i].index;
  }

 private:
  struct Keyed {
    std::uint64_t high;
    std::uint64_t low;
    std::size_t index;
  };

  static std::uint64_t Prefix(const std::string& name, std::size_t from) {
    std::uint64_t value = 0;
    for (std::size_t i = from; i < from + 8; ++i)
      value = value << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0U);
    return value;
  }

  const ItemList& items_;
  std::vector<Keyed> keyed_;
};

void FileTree::PlaceDepths() {
  std::vector<std::vector<std::size_t>*> unsorted;
  // Breadth first from the root and the orphans; nothing deeper than
  // kMaxDepth stays where it is: it moves under $OrphanFiles.
  std::deque<std::size_t> queue;
  // Only what has children of its own is queued: their depths are all the
  // queue gives.
  const auto enqueue = [this, &queue](std::size_t child) {
    if (!entries_[child].children.empty()) queue.push_back(child);
  };
  for (std::size_t child : rootChildren_) {
    entries_[child].depth = 1;
    enqueue(child);
  }
  for (std::size_t child : orphanChildren_) {
    entries_[child].depth = 2;
    enqueue(child);
  }
  std::vector<std::size_t> moved;
  while (!queue.empty()) {
    const std::size_t at = queue.front();
    queue.pop_front();
    std::vector<std::size_t>& children = entries_[at].children;
    std::vector<std::size_t> kept;
    for (std::size_t child : children) {
      if (entries_[at].depth + 1 > kMaxDepth) {
        entries_[child].parent = kOrphans;
        entries_[child].depth = 2;
        moved.push_back(child);
      } else {
        entries_[child].depth = entries_[at].depth + 1;
        kept.push_back(child);
      }
      enqueue(child);
    }
    children = std::move(kept);
    if (children.size() > 1) unsorted.push_back(&children);
  }
  orphanChildren_.insert(orphanChildren_.end(), moved.begin(), moved.end());
  unsorted.push_back(&rootChildren_);
  unsorted.push_back(&orphanChildren_);
  // Each folder sorts on its own; a large tree's folders on several threads.
  if (items_.size() < kItemsToSortInParallel) {
    ByNameSorter byName(items_);
    for (std::vector<std::size_t>* children : unsorted) byName.Sort(*children);
    return;
  }
  ForEachInParallel(unsorted.size(), [this, &unsorted]() -> PieceWorker {
    return [&unsorted, byName = std::make_shared<ByNameSorter>(items_)](std::size_t piece) {
      byName->Sort(*unsorted[piece]);
    };
  });
}

std::vector<std::string> FileTree::ComponentsOf(std::size_t index) const {
  std::vector<std::string> names;
  std::size_t at = index;
  // Depths are bounded, and parents were linked without loops.
  while (at != kNone && at != kOrphans) {
    names.push_back(items_[at].name);
    at = entries_[at].parent;
  }
  if (at == kOrphans) names.push_back(kOrphanDirectoryName);
  std::reverse(names.begin(), names.end());
  return names;
}

bool FileTree::UnderOrphans(std::size_t index) const {
  std::size_t at = index;
  while (at != kNone && at != kOrphans) at = entries_[at].parent;
  return at == kOrphans;
}

std::string FileTree::PathOf(std::size_t index) const {
  std::string path;
  for (const std::string& name : ComponentsOf(index)) {
    path += '/';
    path += name;
  }
  return path.empty() ? "/" : path;
}

std::optional<std::size_t> FileTree::FindId(std::int64_t id) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].id == id) return i;
  return std::nullopt;
}

std::optional<std::size_t> FileTree::FindPath(const std::string& path) const {
  std::vector<std::string> wanted;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) wanted.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (wanted.empty()) return std::nullopt;
  // Several entries may share a name (a deleted and a live copy): follow
  // every match, level by level, and prefer a live one at the end.
  std::vector<std::size_t> level;
  std::size_t first = 0;
  if (wanted[0] == kOrphanDirectoryName && HasOrphans()) {
    level = orphanChildren_;
    first = 1;
  } else {
    level = rootChildren_;
  }
  std::vector<std::size_t> matches;
  for (std::size_t depth = first; depth < wanted.size(); ++depth) {
    matches.clear();
    for (std::size_t candidate : level)
      if (items_[candidate].name == wanted[depth]) matches.push_back(candidate);
    if (matches.empty()) return std::nullopt;
    if (depth + 1 == wanted.size()) break;
    level.clear();
    for (std::size_t match : matches)
      level.insert(level.end(), entries_[match].children.begin(), entries_[match].children.end());
  }
  if (matches.empty()) return std::nullopt;
  for (std::size_t match : matches)
    if (items_[match].state == ItemState::kLive) return match;
  return matches.front();
}

void FileTree::WalkBelow(std::size_t index,
                         const std::function<void(std::size_t index)>& visit) const {
  std::vector<std::size_t> stack;
  const auto pushChildren = [&stack](const std::vector<std::size_t>& children) {
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  };
  pushChildren(ChildrenOf(index));
  while (!stack.empty()) {
    const std::size_t at = stack.back();
    stack.pop_back();
    visit(at);
    pushChildren(entries_[at].children);
  }
}

void FileTree::Walk(const std::function<void(std::size_t index)>& visit) const {
  std::vector<std::size_t> stack;
  const auto pushChildren = [&stack](const std::vector<std::size_t>& children) {
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  };
  const auto drain = [&] {
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      stack.pop_back();
      visit(at);
      pushChildren(entries_[at].children);
    }
  };
  pushChildren(rootChildren_);
  drain();
  if (HasOrphans()) {
    visit(kOrphans);
    pushChildren(orphanChildren_);
    drain();
  }
}

}  // namespace refsdig::host

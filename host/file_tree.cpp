#include "host/file_tree.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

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

}  // namespace

FileTree::FileTree(std::vector<Item> items) : items_(std::move(items)) {
  {
    // Duplicates are squeezed out in place: a second array of a million
    // items would double the listing's memory.
    std::unordered_map<std::int64_t, std::size_t> byId;
    byId.reserve(items_.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      Item& item = items_[i];
      // The root itself is not an entry of its own tree.
      if (item.id == kRootId) {
        ++leftOut_;
        continue;
      }
      const auto found = byId.find(item.id);
      if (found == byId.end()) {
        byId.emplace(item.id, kept);
        if (kept != i) items_[kept] = std::move(item);
        ++kept;
      } else {
        ++leftOut_;
        if (Prefer(item, items_[found->second])) items_[found->second] = std::move(item);
      }
    }
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(kept), items_.end());
  }
  entries_.resize(items_.size());
  Link();
  PlaceDepths();
}

void FileTree::Link() {
  std::unordered_map<std::int64_t, std::size_t> byId;
  for (std::size_t i = 0; i < items_.size(); ++i) byId.emplace(items_[i].id, i);

  // The parent each item would have: the root, another item (a directory),
  // or none (missing parent, or a file named as parent).
  constexpr std::size_t kToRoot = kNone;
  std::vector<std::size_t> wanted(items_.size(), kOrphans);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const std::int64_t parent = items_[i].parentId;
    if (parent == kRootId) {
      wanted[i] = kToRoot;
      continue;
    }
    const auto found = byId.find(parent);
    if (found != byId.end() && found->second != i && items_[found->second].IsDirectory())
      wanted[i] = found->second;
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

void FileTree::PlaceDepths() {
  const auto byName = [this](std::size_t a, std::size_t b) {
    if (items_[a].name != items_[b].name) return items_[a].name < items_[b].name;
    return items_[a].id < items_[b].id;
  };
  // Breadth first from the root and the orphans; nothing deeper than
  // kMaxDepth stays where it is: it moves under $OrphanFiles.
  std::deque<std::size_t> queue;
  for (std::size_t child : rootChildren_) {
    entries_[child].depth = 1;
    queue.push_back(child);
  }
  for (std::size_t child : orphanChildren_) {
    entries_[child].depth = 2;
    queue.push_back(child);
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
      queue.push_back(child);
    }
    children = std::move(kept);
    std::sort(children.begin(), children.end(), byName);
  }
  orphanChildren_.insert(orphanChildren_.end(), moved.begin(), moved.end());
  std::sort(rootChildren_.begin(), rootChildren_.end(), byName);
  std::sort(orphanChildren_.begin(), orphanChildren_.end(), byName);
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

void FileTree::WalkBelow(std::size_t index, const std::function<void(std::size_t index)>& visit) const {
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

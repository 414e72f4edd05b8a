// Links the items of one partition into a tree by their identifiers. Parent
// identifiers come from disk: they can name a file, a missing item or form a
// loop. Whatever does not reach the root without a loop goes under a virtual
// "$OrphanFiles" directory, as does anything nested deeper than kMaxDepth.
// Paths are made on demand by walking up, so memory stays with the items.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/items/item.h"
#include "host/items/item_list.h"

namespace refsdig::host {

constexpr const char* kOrphanDirectoryName = "$OrphanFiles";

class FileTree {
 public:
  static constexpr std::size_t kMaxDepth = 128;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Several items with one identifier: a live one wins over a deleted one,
  // else the first; the others are left out.
  explicit FileTree(ItemList items);

  struct Entry {
    std::size_t parent = kNone;         // kNone: the root; kOrphans: $OrphanFiles
    std::vector<std::size_t> children;  // sorted by name, then identifier
    std::size_t depth = 1;              // 1 for the root's children
  };
  static constexpr std::size_t kOrphans = static_cast<std::size_t>(-2);

  [[nodiscard]] const ItemList& Items() const { return items_; }
  [[nodiscard]] const Item& ItemAt(std::size_t index) const { return items_[index]; }
  [[nodiscard]] const Entry& EntryAt(std::size_t index) const { return entries_[index]; }
  [[nodiscard]] const std::vector<std::size_t>& RootChildren() const { return rootChildren_; }
  [[nodiscard]] const std::vector<std::size_t>& OrphanChildren() const { return orphanChildren_; }
  [[nodiscard]] bool HasOrphans() const { return !orphanChildren_.empty(); }
  [[nodiscard]] std::size_t LeftOut() const { return leftOut_; }
  // How many of the items are directories.
  [[nodiscard]] std::size_t DirectoryCount() const { return directories_; }

  // "/a/b.txt", or "/$OrphanFiles/x/y" for what hangs there; kOrphans is
  // "/$OrphanFiles".
  [[nodiscard]] std::string PathOf(std::size_t index) const;
  // Names from the root down; the first is "$OrphanFiles" for orphans.
  [[nodiscard]] std::vector<std::string> ComponentsOf(std::size_t index) const;

  // True for what hangs (perhaps deeply) under $OrphanFiles.
  [[nodiscard]] bool UnderOrphans(std::size_t index) const;

  [[nodiscard]] std::optional<std::size_t> FindId(std::int64_t id) const;
  // A "/"-separated path from the root; of several matches a live one wins.
  [[nodiscard]] std::optional<std::size_t> FindPath(const std::string& path) const;

  // Every entry, parents before children, depth first in child order; the
  // virtual orphan directory is visited (as kOrphans) after the root's own
  // children.
  void Walk(const std::function<void(std::size_t index)>& visit) const;
  // The entries below `index` (an item or kOrphans), parents before
  // children, depth first in child order; `index` itself is not visited.
  void WalkBelow(std::size_t index, const std::function<void(std::size_t index)>& visit) const;
  // The entries directly below an item or kOrphans.
  [[nodiscard]] const std::vector<std::size_t>& ChildrenOf(std::size_t index) const {
    return index == kOrphans ? orphanChildren_ : entries_[index].children;
  }

 private:
  struct IdIndex {
    std::int64_t id;
    std::size_t index;
    auto operator<=>(const IdIndex&) const = default;
  };
  // Leaves one item per identifier; the identifiers sorted, with where
  // each item now lies.
  std::vector<IdIndex> SqueezeDuplicates();
  void Link(const std::vector<IdIndex>& byId);
  void PlaceDepths();

  ItemList items_;
  std::vector<Entry> entries_;
  std::vector<std::size_t> rootChildren_;
  std::vector<std::size_t> orphanChildren_;
  std::size_t leftOut_ = 0;
  std::size_t directories_ = 0;
};

}  // namespace refsdig::host

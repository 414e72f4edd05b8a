/*
 * Parses the text naming an item into an identifier or a path, then looks that up in each
 * partition in order until one matches. Parsing consults no tree, so a well-formed reference may
 * still locate nothing. The orphan directory has no entry of its own, so Locate tests for it
 * before any lookup and returns the index kOrphans.
 */
#include "host/items/item_reference.h"

#include <charconv>
#include <string_view>

#include <fmt/core.h>

namespace refsdig::host {
namespace {

// The identifier the listings show for the virtual orphan directory; no
// search gives it to an item.
constexpr std::int64_t kOrphanDirectoryId = 0;

std::optional<std::int64_t> ParseId(std::string_view digits) {
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id, base);
  // from_chars stops at the first character it cannot use, so the end check refuses "12x"; a value
  // too large for 64 signed bits sets the error.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return id;
}

// Extra slashes at either end are ignored, but "/$OrphanFiles/x" does not match and goes to
// FindPath.
bool NamesOrphanDirectory(const std::string& path) {
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return rest == kOrphanDirectoryName;
}

}  // namespace

std::optional<ItemReference> ParseItemReference(const std::string& text) {
  if (text.starts_with('/')) return ItemReference{std::nullopt, text};
  if (const std::optional<std::int64_t> id = ParseId(text)) return ItemReference{id, {}};
  return std::nullopt;
}

std::optional<LocatedItem> Locate(const std::vector<PartitionListing>& partitions,
                                  const ItemReference& reference) {
  for (std::size_t p = 0; p < partitions.size(); ++p) {
    const FileTree& tree = partitions[p].tree;
    const bool orphans =
        reference.id ? *reference.id == kOrphanDirectoryId : NamesOrphanDirectory(reference.path);
    if (orphans) {
      if (tree.HasOrphans()) return LocatedItem{p, FileTree::kOrphans};
      // A partition without orphans is passed over, as a later one may have some.
      continue;
    }
    const std::optional<std::size_t> index =
        reference.id ? tree.FindId(*reference.id) : tree.FindPath(reference.path);
    if (index) return LocatedItem{p, *index};
  }
  return std::nullopt;
}

bool IsContainer(const PartitionListing& partition, std::size_t index) {
  // kOrphans must be tested first: it is no valid index for ItemAt.
  return index == FileTree::kOrphans || partition.tree.ItemAt(index).IsDirectory();
}

std::optional<ItemReference> ParseItemReferenceOrComplain(const std::string& text) {
  std::optional<ItemReference> reference = ParseItemReference(text);
  if (!reference)
    fmt::print(stderr, "refsdig: {} is neither an identifier nor a path from the root (/...)\n",
               text);
  return reference;
}

}  // namespace refsdig::host

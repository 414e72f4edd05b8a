// Text listing: one line per entry, "r/r" for files and "d/d" for
// directories, "*" before the identifier of a deleted entry, "V/V" for the
// virtual orphan directory; "+" marks depth in a recursive listing.
#include <fmt/format.h>

#include "host/item_facts.h"
#include "host/listing_formats.h"
#include "host/terminal_progress.h"
#include "host/text_escape.h"

namespace refsdig::host {
namespace {

// The virtual directory has no identifier on disk; 0 is none a search gives.
constexpr std::int64_t kOrphanDirectoryShownId = 0;

std::string DisplayPath(const FileTree& tree, std::size_t index) {
  // In the style of such listings: relative to the root, no leading slash.
  std::string path;
  for (const std::string& name : tree.ComponentsOf(index)) {
    if (!path.empty()) path += '/';
    path += EscapeForText(name);
  }
  return path;
}

std::size_t DepthOf(const FileTree& tree, std::size_t index) {
  return index == FileTree::kOrphans ? 1 : tree.EntryAt(index).depth;
}

// mtime, atime, ctime, crtime, size, attributes, state: the order other
// forensic listers use, with what ReFS adds at the end.
std::string LongColumns(const Item& item) {
  return fmt::format("\t{}\t{}\t{}\t{}\t{}\t{}\t{}", TimeText(item.modified), TimeText(item.accessed),
                     TimeText(item.changed), TimeText(item.created), item.size, AttributeLetters(item.attributes),
                     StateText(item));
}

void WriteEntry(std::FILE* out, const FileTree& tree, std::size_t index, std::size_t baseDepth,
                const ListOptions& options) {
  const bool orphans = index == FileTree::kOrphans;
  const std::size_t depth = DepthOf(tree, index);
  std::string line;
  if (options.recursive && !options.fullPath)
    for (std::size_t level = baseDepth + 1; level < depth; ++level) line += "+ ";
  if (orphans) {
    line += fmt::format("V/V {}:\t{}", kOrphanDirectoryShownId, kOrphanDirectoryName);
  } else {
    const Item& item = tree.ItemAt(index);
    line += item.IsDirectory() ? "d/d " : "r/r ";
    if (item.deleted) line += "* ";
    line += fmt::format("{}:\t", item.id);
    line += options.fullPath ? DisplayPath(tree, index) : EscapeForText(item.name);
    if (options.longForm) line += LongColumns(item);
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
}

}  // namespace

bool Passes(const Item& item, Only only) {
  switch (only) {
    case Only::kDeleted: return item.deleted;
    case Only::kLive: return !item.deleted;
    case Only::kAll: break;
  }
  return true;
}

void ForEachListed(const PartitionListing& partition, const ListOptions& options,
                   const std::function<void(std::size_t index)>& visit) {
  const FileTree& tree = partition.tree;
  const auto listed = [&](std::size_t index) {
    if (index != FileTree::kOrphans && Passes(tree.ItemAt(index), options.only)) visit(index);
  };
  if (options.below)
    tree.WalkBelow(*options.below, listed);
  else
    tree.Walk(listed);
}

void WriteText(std::FILE* out, const std::vector<PartitionListing>& partitions, const ListOptions& options) {
  for (const PartitionListing& partition : partitions) {
    if (partitions.size() > 1) {
      fmt::print(out, "# partition {}: sector {}, {}, label {}\n", partition.number, partition.firstSector,
                 FormatBytes(partition.sizeSectors * partition.bytesPerSector),
                 partition.label ? "\"" + EscapeForText(*partition.label, "\"") + "\"" : "none");
    }
    const FileTree& tree = partition.tree;
    // Depth marks count from the directory listed.
    const std::size_t baseDepth = options.below ? DepthOf(tree, *options.below) : 0;
    const auto show = [&](std::size_t index) {
      if (index == FileTree::kOrphans || Passes(tree.ItemAt(index), options.only))
        WriteEntry(out, tree, index, baseDepth, options);
    };
    if (options.below) {
      if (options.recursive)
        tree.WalkBelow(*options.below, show);
      else
        for (std::size_t child : tree.ChildrenOf(*options.below)) show(child);
    } else if (options.recursive) {
      tree.Walk(show);
    } else {
      for (std::size_t child : tree.RootChildren()) show(child);
      if (tree.HasOrphans()) show(FileTree::kOrphans);
    }
  }
}

}  // namespace refsdig::host

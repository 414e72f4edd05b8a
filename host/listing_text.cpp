// Text listing: one line per entry, "r/r" for files and "d/d" for
// directories, "*" before the identifier of a deleted entry and "?" before
// one whose state is unknown, "(realloc)" after the identifier of a deleted
// file whose blocks a live file now uses, "V/V" for the virtual orphan
// directory; "+" marks depth in a recursive listing.
#include <fmt/format.h>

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

void WriteEntry(std::FILE* out, const FileTree& tree, std::size_t index, const ListOptions& options) {
  const bool orphans = index == FileTree::kOrphans;
  const std::size_t depth = orphans ? 1 : tree.EntryAt(index).depth;
  std::string line;
  if (options.recursive && !options.fullPath)
    for (std::size_t level = 1; level < depth; ++level) line += "+ ";
  if (orphans) {
    line += fmt::format("V/V {}:\t{}", kOrphanDirectoryShownId, kOrphanDirectoryName);
  } else {
    const Item& item = tree.ItemAt(index);
    line += item.IsDirectory() ? "d/d " : "r/r ";
    if (item.IsDeleted()) line += "* ";
    if (item.state == ItemState::kUnknown) line += "? ";
    line += fmt::format("{}{}:\t", item.id, item.IsReallocated() ? "(realloc)" : "");
    line += options.fullPath ? DisplayPath(tree, index) : EscapeForText(item.name);
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
}

}  // namespace

bool Passes(const Item& item, Only only) {
  switch (only) {
    // An item of unknown state is neither: only the whole listing has it.
    case Only::kDeleted: return item.state == ItemState::kDeleted;
    case Only::kLive: return item.state == ItemState::kLive;
    case Only::kAll: break;
  }
  return true;
}

void WriteText(std::FILE* out, const std::vector<PartitionListing>& partitions, const ListOptions& options) {
  for (const PartitionListing& partition : partitions) {
    if (partitions.size() > 1) {
      fmt::print(out, "# partition {}: sector {}, {}, label {}\n", partition.number, partition.firstSector,
                 FormatBytes(partition.sizeSectors * partition.bytesPerSector),
                 partition.label ? "\"" + EscapeForText(*partition.label, "\"") + "\"" : "none");
    }
    const FileTree& tree = partition.tree;
    const auto show = [&](std::size_t index) {
      if (index == FileTree::kOrphans || Passes(tree.ItemAt(index), options.only))
        WriteEntry(out, tree, index, options);
    };
    if (options.recursive) {
      tree.Walk(show);
    } else {
      for (std::size_t child : tree.RootChildren()) show(child);
      if (tree.HasOrphans()) show(FileTree::kOrphans);
    }
  }
}

}  // namespace refsdig::host

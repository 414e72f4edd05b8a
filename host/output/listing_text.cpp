// Text listing: one line per entry, "r/r" for files and "d/d" for
// directories, "*" before the identifier of a deleted entry and "?" before
// one whose state is unknown, "(realloc)" after the identifier of a deleted
// file whose blocks a live file now uses, "V/V" for the virtual orphan
// directory; "+" marks depth in a recursive listing.
#include <fmt/format.h>

#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/base/terminal_progress.h"
#include "host/base/text_escape.h"
#include "host/items/item_facts.h"
#include "host/output/listing_formats.h"
#include "host/output/ordered_formatting.h"

namespace refsdig::host {
namespace {

// The virtual directory has no identifier on disk; 0 is none a search gives.
constexpr std::int64_t kOrphanDirectoryShownId = 0;

// The text of a chunk of lines, with scratch reused for every line: a
// listing of a million entries makes no string of its own for any of them.
struct LineBuffer {
  std::string line;
  std::vector<std::size_t> chain;  // an entry's ancestors, nearest first
};

void AppendDisplayPath(LineBuffer& buffer, const FileTree& tree, std::size_t index) {
  // In the style of such listings: relative to the root, no leading slash.
  buffer.chain.clear();
  std::size_t at = index;
  // Depths are bounded, and parents were linked without loops.
  while (at != FileTree::kNone && at != FileTree::kOrphans) {
    buffer.chain.push_back(at);
    at = tree.EntryAt(at).parent;
  }
  bool first = true;
  if (at == FileTree::kOrphans) {
    buffer.line += kOrphanDirectoryName;
    first = false;
  }
  for (auto it = buffer.chain.rbegin(); it != buffer.chain.rend(); ++it) {
    if (!first) buffer.line += '/';
    first = false;
    AppendEscapedForText(buffer.line, tree.ItemAt(*it).name);
  }
}

std::size_t DepthOf(const FileTree& tree, std::size_t index) {
  return index == FileTree::kOrphans ? 1 : tree.EntryAt(index).depth;
}

// mtime, atime, ctime, crtime, size, attributes, state: the order other
// forensic listers use, with what ReFS adds at the end.
void AppendLongColumns(std::string& line, const Item& item) {
  fmt::format_to(std::back_inserter(line), "\t{}\t{}\t{}\t{}\t{}\t{}\t{}", TimeText(item.modified),
                 TimeText(item.accessed), TimeText(item.changed), TimeText(item.created), item.size,
                 AttributeLetters(item.attributes), StateText(item));
}

// Appends the entry's line to the buffer's.
void AppendEntry(const PartitionListing& partition, std::size_t index, std::size_t baseDepth,
                 const ListOptions& options, LineBuffer& buffer) {
  const FileTree& tree = partition.tree;
  const bool orphans = index == FileTree::kOrphans;
  const std::size_t depth = DepthOf(tree, index);
  std::string& line = buffer.line;
  if (options.recursive && !options.fullPath)
    for (std::size_t level = baseDepth + 1; level < depth; ++level) line += "+ ";
  if (orphans) {
    fmt::format_to(std::back_inserter(line), "V/V {}:\t{}", kOrphanDirectoryShownId,
                   kOrphanDirectoryName);
  } else {
    const Item& item = tree.ItemAt(index);
    line += item.IsDirectory() ? "d/d " : "r/r ";
    if (item.IsDeleted()) line += "* ";
    if (item.state == ItemState::kUnknown) line += "? ";
    const fmt::format_int id(item.id);
    line.append(id.data(), id.size());
    if (item.IsReallocated()) line += "(realloc)";
    line += ":\t";
    if (options.fullPath)
      AppendDisplayPath(buffer, tree, index);
    else
      AppendEscapedForText(line, item.name);
    if (options.longForm) AppendLongColumns(line, item);
    if (options.versions) {
      const std::size_t count = VersionCount(partition, item.id);
      fmt::format_to(std::back_inserter(line), "\t{} version{}", count, count == 1 ? "" : "s");
    }
  }
  line += '\n';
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

void WriteText(std::FILE* out, const std::vector<PartitionListing>& partitions,
               const ListOptions& options) {
  for (const PartitionListing& partition : partitions) {
    if (partitions.size() > 1) {
      fmt::print(out, "# partition {}: sector {}, {}, label {}\n", partition.number,
                 partition.firstSector,
                 FormatBytes(partition.sizeSectors * partition.bytesPerSector),
                 partition.label ? "\"" + EscapeForText(*partition.label, "\"") + "\"" : "none");
    }
    const FileTree& tree = partition.tree;
    // Depth marks count from the directory listed.
    const std::size_t baseDepth = options.below ? DepthOf(tree, *options.below) : 0;
    std::vector<std::size_t> shown;
    const auto show = [&](std::size_t index) {
      if (index == FileTree::kOrphans || Passes(tree.ItemAt(index), options.only))
        shown.push_back(index);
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
    WriteInOrder(out, shown, [&partition, &options, baseDepth]() -> ChunkFormatter {
      return [&partition, &options, baseDepth, buffer = std::make_shared<LineBuffer>()](
                 std::span<const std::size_t> entries, std::string& text) {
        // The chunk's text is the buffer's line while it is formatted.
        buffer->line.swap(text);
        for (const std::size_t index : entries)
          AppendEntry(partition, index, baseDepth, options, *buffer);
        buffer->line.swap(text);
      };
    });
  }
}

}  // namespace refsdig::host

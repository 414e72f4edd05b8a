// Text listing: one line per entry, "r/r" for files and "d/d" for
// directories, "*" before the identifier of a deleted entry, "V/V" for the
// virtual orphan directory; "+" marks depth in a recursive listing.
#include <fmt/format.h>

#include <iterator>
#include <string>
#include <vector>

#include "host/listing_formats.h"
#include "host/terminal_progress.h"
#include "host/text_escape.h"

namespace refsdig::host {
namespace {

// The virtual directory has no identifier on disk; 0 is none a search gives.
constexpr std::int64_t kOrphanDirectoryShownId = 0;

// Reused for every line: a listing of a million entries makes no string of
// its own for any of them.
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

void WriteEntry(std::FILE* out, const FileTree& tree, std::size_t index, const ListOptions& options,
                LineBuffer& buffer) {
  const bool orphans = index == FileTree::kOrphans;
  const std::size_t depth = orphans ? 1 : tree.EntryAt(index).depth;
  std::string& line = buffer.line;
  line.clear();
  if (options.recursive && !options.fullPath)
    for (std::size_t level = 1; level < depth; ++level) line += "+ ";
  if (orphans) {
    fmt::format_to(std::back_inserter(line), "V/V {}:\t{}", kOrphanDirectoryShownId, kOrphanDirectoryName);
  } else {
    const Item& item = tree.ItemAt(index);
    line += item.IsDirectory() ? "d/d " : "r/r ";
    if (item.deleted) line += "* ";
    fmt::format_to(std::back_inserter(line), "{}:\t", item.id);
    if (options.fullPath)
      AppendDisplayPath(buffer, tree, index);
    else
      AppendEscapedForText(line, item.name);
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

void WriteText(std::FILE* out, const std::vector<PartitionListing>& partitions, const ListOptions& options) {
  for (const PartitionListing& partition : partitions) {
    if (partitions.size() > 1) {
      fmt::print(out, "# partition {}: sector {}, {}, label {}\n", partition.number, partition.firstSector,
                 FormatBytes(partition.sizeSectors * partition.bytesPerSector),
                 partition.label ? "\"" + EscapeForText(*partition.label, "\"") + "\"" : "none");
    }
    const FileTree& tree = partition.tree;
    LineBuffer buffer;
    const auto show = [&](std::size_t index) {
      if (index == FileTree::kOrphans || Passes(tree.ItemAt(index), options.only))
        WriteEntry(out, tree, index, options, buffer);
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

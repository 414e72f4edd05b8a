// Bodyfile (3.x): MD5|name|inode|mode|UID|GID|size|atime|mtime|ctime|crtime,
// times in seconds since 1970; a deleted entry's name ends in " (deleted)",
// or " (deleted-realloc)" when a live file now uses its blocks, and one whose
// state is unknown in " (state unknown)".
#include <fmt/format.h>

#include "host/filetime.h"
#include "host/listing_formats.h"
#include "host/text_escape.h"

namespace refsdig::host {
namespace {

constexpr std::uint16_t kReadOnlyAttribute = 0x01;

std::string ModeText(const Item& item) {
  if (item.IsDirectory()) return "d/drwxrwxrwx";
  return (item.attributes & kReadOnlyAttribute) ? "r/rr-xr-xr-x" : "r/rrwxrwxrwx";
}

}  // namespace

void WriteBodyfile(std::FILE* out, const std::vector<PartitionListing>& partitions, const ListOptions& options) {
  for (const PartitionListing& partition : partitions) {
    const FileTree& tree = partition.tree;
    tree.Walk([&](std::size_t index) {
      if (index == FileTree::kOrphans) return;
      const Item& item = tree.ItemAt(index);
      if (!Passes(item, options.only)) return;
      std::string name = EscapeForText(tree.PathOf(index), "|");
      if (partitions.size() > 1) name = fmt::format("/{}{}", partition.number, name);
      if (item.IsDeleted()) name += item.IsReallocated() ? " (deleted-realloc)" : " (deleted)";
      if (item.state == ItemState::kUnknown) name += " (state unknown)";
      fmt::print(out, "0|{}|{}|{}|0|0|{}|{}|{}|{}|{}\n", name, item.id, ModeText(item), item.size,
                 FiletimeToUnixSeconds(item.accessed), FiletimeToUnixSeconds(item.modified),
                 FiletimeToUnixSeconds(item.changed), FiletimeToUnixSeconds(item.created));
    });
  }
}

}  // namespace refsdig::host

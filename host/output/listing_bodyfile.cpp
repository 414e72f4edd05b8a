// Bodyfile (3.x): MD5|name|inode|mode|UID|GID|size|atime|mtime|ctime|crtime,
// times in seconds since 1970; a deleted entry's name ends in " (deleted)",
// or " (deleted-realloc)" when a live file now uses its blocks, and one whose
// state is unknown in " (state unknown)". Paths start with the mount point
// the user gives, so that a timeline of several volumes tells them apart.
#include <fmt/format.h>

#include "host/base/filetime.h"
#include "host/base/text_escape.h"
#include "host/output/listing_formats.h"

namespace refsdig::host {
namespace {

constexpr std::uint16_t kReadOnlyAttribute = 0x01;

std::string ModeText(const Item& item) {
  if (item.IsDirectory()) return "d/drwxrwxrwx";
  return (item.attributes & kReadOnlyAttribute) ? "r/rr-xr-xr-x" : "r/rrwxrwxrwx";
}

// "C:/" and "C:" both put "C:" before "/path"; "/" puts nothing.
std::string MountPrefix(const std::string& mountPoint) {
  std::string prefix = mountPoint;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return EscapeForText(prefix, "|");
}

}  // namespace

void WriteBodyfile(std::FILE* out, const std::vector<PartitionListing>& partitions,
                   const ListOptions& options) {
  const std::string prefix = MountPrefix(options.mountPoint);
  for (const PartitionListing& partition : partitions) {
    const FileTree& tree = partition.tree;
    ForEachListed(partition, options, [&](std::size_t index) {
      const Item& item = tree.ItemAt(index);
      std::string name = EscapeForText(tree.PathOf(index), "|");
      if (partitions.size() > 1) name = fmt::format("/{}{}", partition.number, name);
      name = prefix + name;
      if (item.IsDeleted()) name += item.IsReallocated() ? " (deleted-realloc)" : " (deleted)";
      if (item.state == ItemState::kUnknown) name += " (state unknown)";
      fmt::print(out, "0|{}|{}|{}|0|0|{}|{}|{}|{}|{}\n", name, item.id, ModeText(item), item.size,
                 FiletimeToUnixSeconds(item.accessed), FiletimeToUnixSeconds(item.modified),
                 FiletimeToUnixSeconds(item.changed), FiletimeToUnixSeconds(item.created));
    });
  }
}

}  // namespace refsdig::host

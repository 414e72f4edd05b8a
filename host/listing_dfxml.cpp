// DFXML: one <volume> per partition, one <fileobject> per entry, deleted
// entries marked <unalloc>1</unalloc>, data placed by <byte_runs> in bytes
// from the image start.
#include <fmt/format.h>

#include "host/filetime.h"
#include "host/listing_formats.h"
#include "host/text_escape.h"

#ifndef REFSDIG_VERSION
// Writes the partitions found as one XML document. WriteDfxml prints the header, then walks each
// partition's tree between its volume tags and passes the entries the filter admits to
// WriteFileObject, which builds the element as a string, with WriteTime adding the times, and
// writes it in one go. The program version in the header is "0" unless the build defines another.
#define REFSDIG_VERSION "0"
#endif

namespace refsdig::host {
namespace {

// A time of 0 counts as not recorded and gets no element; printed, it would read as 1601, where
// FILETIMEs begin.
void WriteTime(std::string& xml, const char* element, std::uint64_t filetime) {
  if (filetime == 0) return;
  // FILETIMEs count 100 ns.
  xml += fmt::format("      <{0} prec=\"100\">{1}</{0}>\n", element, FiletimeToIso8601(filetime));
}

// `index` must be that of a real entry: WriteDfxml leaves out kOrphans before it calls this.
void WriteFileObject(std::FILE* out, const PartitionListing& partition, std::size_t index) {
  const FileTree& tree = partition.tree;
  const Item& item = tree.ItemAt(index);
  std::string path = tree.PathOf(index);
  // Paths are given relative to the root: "/docs/a.txt" becomes "docs/a.txt". Calling front() on
  // an empty string is undefined, hence the first test.
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  std::string xml = "    <fileobject>\n";
  xml += fmt::format("      <filename>{}</filename>\n", EscapeForXml(path));
  xml += fmt::format("      <partition>{}</partition>\n", partition.number);
  xml += fmt::format("      <id>{}</id>\n", item.id);
  xml += fmt::format("      <name_type>{}</name_type>\n", item.IsDirectory() ? "d" : "r");
  xml += fmt::format("      <filesize>{}</filesize>\n", item.size);
  // Of an item whose state is unknown neither is said.
  if (item.state == ItemState::kLive) xml += "      <alloc>1</alloc>\n";
  if (item.state == ItemState::kDeleted) xml += "      <unalloc>1</unalloc>\n";
  xml += fmt::format("      <inode>{}</inode>\n", item.id);
  xml += fmt::format("      <parent_object><inode>{}</inode></parent_object>\n", item.parentId);
  xml += fmt::format("      <meta_type>{}</meta_type>\n", item.IsDirectory() ? 2 : 1);
  xml += fmt::format("      <attributes>{}</attributes>\n", item.attributes);
  WriteTime(xml, "mtime", item.modified);
  WriteTime(xml, "ctime", item.changed);
  WriteTime(xml, "atime", item.accessed);
  WriteTime(xml, "crtime", item.created);
  // The item's runs count clusters; the partition's geometry is needed to place them as bytes in
  // the image.
  const FileLayout layout = LayOut(item, partition.geometry);
  if (!layout.runs.empty()) {
    xml += "      <byte_runs>\n";
    // A run without an image offset is sparse: it is written with fill="0" in place of a position,
    // so that a reader supplies zeros and the hole keeps its place in the file.
    for (const ByteRun& run : layout.runs) {
      if (run.imageOffset)
        xml += fmt::format("        <byte_run file_offset=\"{}\" img_offset=\"{}\" len=\"{}\"/>\n",
                           run.fileOffset, *run.imageOffset, run.length);
      else
        xml += fmt::format("        <byte_run file_offset=\"{}\" fill=\"0\" len=\"{}\"/>\n", run.fileOffset,
                           run.length);
    }
    xml += "      </byte_runs>\n";
  }
  xml += "    </fileobject>\n";
  // A failed write is not reported here; it sets the stream's error flag, which RunList tests once
  // the listing is done.
  std::fwrite(xml.data(), 1, xml.size(), out);
}

}  // namespace

void WriteDfxml(std::FILE* out, const std::vector<PartitionListing>& partitions, const ListOptions& options) {
  fmt::print(out,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<dfxml version=\"1.0\">\n"
             "  <creator>\n"
             "    <program>refsdig</program>\n"
             "    <version>{}</version>\n"
             "  </creator>\n"
             "  <source>\n"
             "    <image_filename>{}</image_filename>\n"
             "  </source>\n",
             REFSDIG_VERSION, EscapeForXml(options.imagePath));
  // The volume element carries the partition's offset but not its number, which stands in the file
  // objects.
  for (const PartitionListing& partition : partitions) {
    fmt::print(out, "  <volume offset=\"{}\">\n", partition.geometry.imageOffset);
    fmt::print(out, "    <partition_offset>{}</partition_offset>\n", partition.geometry.imageOffset);
    fmt::print(out, "    <sector_size>{}</sector_size>\n", partition.bytesPerSector);
    fmt::print(out, "    <block_size>{}</block_size>\n", partition.geometry.clusterBytes);
    fmt::print(out, "    <ftype_str>refs</ftype_str>\n");
    fmt::print(out, "    <block_count>{}</block_count>\n", partition.blockCount);
    const FileTree& tree = partition.tree;
    tree.Walk([&](std::size_t index) {
      if (index != FileTree::kOrphans && Passes(tree.ItemAt(index), options.only))
        WriteFileObject(out, partition, index);
    });
    fmt::print(out, "  </volume>\n");
  }
  fmt::print(out, "</dfxml>\n");
}

}  // namespace refsdig::host

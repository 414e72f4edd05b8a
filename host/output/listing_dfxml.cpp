// DFXML: one <volume> per partition, one <fileobject> per entry, deleted
// entries marked <unalloc>1</unalloc>, data placed by <byte_runs> in bytes
// from the image start. The output validates against the DFXML schema: its
// elements come in the schema's order, and what DFXML has no element for
// (attribute bits, the state, the partition's label and ranking) is in our
// own namespace, where the schema lets any document add its facts.
#include <fmt/format.h>

#include "host/base/filetime.h"
#include "host/base/text_escape.h"
#include "host/items/item_facts.h"
#include "host/output/listing_formats.h"

#ifndef REFSDIG_VERSION
#define REFSDIG_VERSION "0"
#endif

namespace refsdig::host {
namespace {

constexpr const char* kDfxmlNamespace =
    "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML";
constexpr const char* kDublinCoreNamespace = "http://purl.org/dc/elements/1.1/";
constexpr const char* kOwnNamespace = "urn:x-refsdig:dfxml:1";
// The schema version the output follows.
constexpr const char* kDfxmlVersion = "2.0.0-beta.0";
// meta_type values as file-system walkers write them.
constexpr int kMetaTypeFile = 1;
constexpr int kMetaTypeDirectory = 2;

void WriteTime(std::string& xml, const char* element, std::uint64_t filetime) {
  if (filetime == 0) return;
  // The precision attribute counts whole seconds, which cannot say 100 ns:
  // the fraction shows it instead.
  xml += fmt::format("      <{0}>{1}</{0}>\n", element, FiletimeToIso8601(filetime));
}

void WriteFileObject(std::FILE* out, const PartitionListing& partition, std::size_t index) {
  const FileTree& tree = partition.tree;
  const Item& item = tree.ItemAt(index);
  std::string path = tree.PathOf(index);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  std::string xml = "    <fileobject>\n";
  // Identifiers come from disk; the schema's inode cannot be negative.
  if (item.parentId >= 0)
    xml += fmt::format("      <parent_object><inode>{}</inode></parent_object>\n", item.parentId);
  xml += fmt::format("      <filename>{}</filename>\n", EscapeForXml(path));
  xml += fmt::format("      <partition>{}</partition>\n", partition.number);
  xml += fmt::format("      <id>{}</id>\n", item.id);
  xml += fmt::format("      <name_type>{}</name_type>\n", item.IsDirectory() ? "d" : "r");
  xml += fmt::format("      <filesize>{}</filesize>\n", item.size);
  // Of an item whose state is unknown neither is said.
  if (item.state == ItemState::kLive) xml += "      <alloc>1</alloc>\n";
  if (item.state == ItemState::kDeleted) xml += "      <unalloc>1</unalloc>\n";
  if (tree.UnderOrphans(index)) xml += "      <orphan>1</orphan>\n";
  if (item.id >= 0) xml += fmt::format("      <inode>{}</inode>\n", item.id);
  xml += fmt::format("      <meta_type>{}</meta_type>\n",
                     item.IsDirectory() ? kMetaTypeDirectory : kMetaTypeFile);
  WriteTime(xml, "mtime", item.modified);
  WriteTime(xml, "ctime", item.changed);
  WriteTime(xml, "atime", item.accessed);
  WriteTime(xml, "crtime", item.created);
  const FileLayout layout = LayOut(item, partition.geometry);
  if (!layout.runs.empty()) {
    xml += "      <byte_runs>\n";
    for (const ByteRun& run : layout.runs) {
      if (run.imageOffset)
        xml += fmt::format("        <byte_run file_offset=\"{}\" img_offset=\"{}\" len=\"{}\"/>\n",
                           run.fileOffset, *run.imageOffset, run.length);
      else
        xml += fmt::format("        <byte_run file_offset=\"{}\" fill=\"0\" len=\"{}\"/>\n",
                           run.fileOffset, run.length);
    }
    xml += "      </byte_runs>\n";
  }
  xml += fmt::format("      <refsdig:attributes>{}</refsdig:attributes>\n", item.attributes);
  xml += fmt::format("      <refsdig:state>{}</refsdig:state>\n", StateText(item));
  xml += "    </fileobject>\n";
  std::fwrite(xml.data(), 1, xml.size(), out);
}

void WriteVolumeFacts(std::FILE* out, const PartitionListing& partition) {
  fmt::print(out, "    <refsdig:partition>{}</refsdig:partition>\n", partition.number);
  fmt::print(out, "    <refsdig:first_sector>{}</refsdig:first_sector>\n", partition.firstSector);
  fmt::print(out, "    <refsdig:size_sectors>{}</refsdig:size_sectors>\n", partition.sizeSectors);
  if (partition.label)
    fmt::print(out, "    <refsdig:label>{}</refsdig:label>\n", EscapeForXml(*partition.label));
  fmt::print(out, "    <refsdig:score>{}</refsdig:score>\n", partition.score);
  fmt::print(out, "    <refsdig:files>{}</refsdig:files>\n", partition.files);
  fmt::print(out, "    <refsdig:directories>{}</refsdig:directories>\n", partition.directories);
}

}  // namespace

void WriteDfxml(std::FILE* out, const std::vector<PartitionListing>& partitions,
                const ListOptions& options) {
  fmt::print(out,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<dfxml xmlns=\"{}\" xmlns:dc=\"{}\" xmlns:refsdig=\"{}\" version=\"{}\">\n"
             "  <metadata>\n"
             "    <dc:type>File system listing</dc:type>\n"
             "  </metadata>\n"
             "  <creator>\n"
             "    <program>refsdig</program>\n"
             "    <version>{}</version>\n",
             kDfxmlNamespace, kDublinCoreNamespace, kOwnNamespace, kDfxmlVersion, REFSDIG_VERSION);
  if (!options.commandLine.empty())
    fmt::print(out,
               "    <execution_environment>\n"
               "      <command_line>{}</command_line>\n"
               "    </execution_environment>\n",
               EscapeForXml(options.commandLine));
  fmt::print(out,
             "  </creator>\n"
             "  <source>\n"
             "    <image_filename>{}</image_filename>\n"
             "  </source>\n",
             EscapeForXml(options.imagePath));
  for (const PartitionListing& partition : partitions) {
    fmt::print(out, "  <volume offset=\"{}\">\n", partition.geometry.imageOffset);
    fmt::print(out, "    <partition_offset>{}</partition_offset>\n",
               partition.geometry.imageOffset);
    fmt::print(out, "    <sector_size>{}</sector_size>\n", partition.bytesPerSector);
    if (partition.geometry.clusterBytes != 0)
      fmt::print(out, "    <block_size>{}</block_size>\n", partition.geometry.clusterBytes);
    fmt::print(out, "    <ftype_str>refs</ftype_str>\n");
    fmt::print(out, "    <block_count>{}</block_count>\n", partition.blockCount);
    ForEachListed(partition, options,
                  [&](std::size_t index) { WriteFileObject(out, partition, index); });
    WriteVolumeFacts(out, partition);
    fmt::print(out, "  </volume>\n");
  }
  fmt::print(out, "</dfxml>\n");
}

}  // namespace refsdig::host

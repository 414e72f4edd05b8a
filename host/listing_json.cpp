// JSON Lines: one object per partition, then one per entry, with stable
// field names; FILETIMEs as integers, runs in clusters and in image bytes.
#include <nlohmann/json.hpp>

#include "host/listing_formats.h"

namespace refsdig::host {
namespace {

using Json = nlohmann::ordered_json;

// One object becomes one line: an indent of -1 asks for the compact form, and a newline inside a
// name is escaped by the dump, so the one added at the end is the only raw one.
void WriteLine(std::FILE* out, const Json& object) {
  // Names from disk may not be valid UTF-8: replace what is not.
  std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
}

Json PartitionObject(const PartitionListing& partition) {
  Json object;
  object["type"] = "partition";
  object["partition"] = partition.number;
  object["first_sector"] = partition.firstSector;
  object["size_sectors"] = partition.sizeSectors;
  object["block_count"] = partition.blockCount;
  object["bytes_per_sector"] = partition.bytesPerSector;
  object["sectors_per_block"] = partition.sectorsPerBlock;
  // null says that there is no label, which a reader can tell from an empty label, written as "".
  object["label"] = partition.label ? Json(*partition.label) : Json(nullptr);
  object["score"] = partition.score;
  object["source_flags"] = partition.sourceFlags;
  object["adopted"] = partition.adopted;
  object["files"] = partition.files;
  object["directories"] = partition.directories;
  return object;
}

Json EntryObject(const PartitionListing& partition, std::size_t index) {
  const Item& item = partition.tree.ItemAt(index);
  Json object;
  object["type"] = item.IsDirectory() ? "directory" : "file";
  object["partition"] = partition.number;
  object["id"] = item.id;
  object["parent"] = item.parentId;
  object["path"] = partition.tree.PathOf(index);
  object["name"] = item.name;
  object["size"] = item.size;
  object["attributes"] = item.attributes;
  object["deleted"] = item.deleted;
  object["created"] = item.created;
  object["modified"] = item.modified;
  object["changed"] = item.changed;
  object["accessed"] = item.accessed;
  // Made an array from the start: a default Json is null, and an item without runs has to show [].
  Json runs = Json::array();
  // Runs go out as pairs of first cluster and count, sparse ones included, unlike in the byte runs
  // below.
  for (const ClusterRun& run : item.runs) runs.push_back(Json::array({run.first, run.count}));
  object["runs"] = std::move(runs);
  // Holes show only as gaps here: where bytes 4096 to 8191 are sparse, the next placed run has a
  // file_offset of 8192 or more.
  Json byteRuns = Json::array();
  for (const ByteRun& run : LayOut(item, partition.geometry).runs) {
    if (!run.imageOffset) continue;  // sparse: no bytes in the image
    Json placed;
    placed["file_offset"] = run.fileOffset;
    placed["img_offset"] = *run.imageOffset;
    placed["len"] = run.length;
    byteRuns.push_back(std::move(placed));
  }
  object["byte_runs"] = std::move(byteRuns);
  return object;
}

}  // namespace

// A partition's own line comes before its entries and is written even when none passes the filter.
// Entries repeat the partition's number, so a line can be read by itself.
void WriteJsonLines(std::FILE* out, const std::vector<PartitionListing>& partitions, const ListOptions& options) {
  for (const PartitionListing& partition : partitions) {
    WriteLine(out, PartitionObject(partition));
    ForEachListed(partition, options, [&](std::size_t index) { WriteLine(out, EntryObject(partition, index)); });
  }
}

}  // namespace refsdig::host

// JSON Lines: one object per partition, then one per entry, with stable
// field names; FILETIMEs as integers, runs in clusters and in image bytes.
#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/output/listing_formats.h"
#include "host/output/ordered_formatting.h"

namespace refsdig::host {
namespace {

using Json = nlohmann::ordered_json;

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
  object["label"] = partition.label ? Json(*partition.label) : Json(nullptr);
  object["score"] = partition.score;
  object["source_flags"] = partition.sourceFlags;
  object["adopted"] = partition.adopted;
  object["files"] = partition.files;
  object["directories"] = partition.directories;
  return object;
}

// Entry lines are written straight into the chunk's text: built as JSON
// objects they cost a dozen allocations an entry, most of a listing's time.
// The formats are compiled, not parsed again for each of a million entries.
// One writer per formatting thread: it keeps its scratch between entries.
struct EntryWriter {
  fmt::memory_buffer line;  // formats far faster than a string would
  std::string path;
  std::vector<std::size_t> chain;  // a folder and its ancestors, nearest first
  // The folder whose path is kept, of which tree; "" is the root's path.
  const FileTree* folderTree = nullptr;
  std::size_t folder = FileTree::kNone;
  std::string folderPath;
  bool folderPlain = true;
  FileLayout layout;

  // Printable ASCII with nothing to escape: such a string goes into JSON as
  // it is.
  static bool Plain(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
    });
  }

  // A JSON string as the library would dump it: plain ones as they are,
  // anything else through it.
  void AppendString(std::string_view text, bool plain) {
    if (plain) {
      line.push_back('"');
      line.append(text);
      line.push_back('"');
    } else {
      line.append(
          std::string_view(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)));
    }
  }

  // An entry's path is its folder's and its name. The files of a folder come
  // one after another, so the folder's path is kept: walking up to the root
  // again for each of them took a seventh of the formatting's time.
  void MakePath(const FileTree& tree, std::size_t index) {
    const std::size_t parent = tree.EntryAt(index).parent;
    if (&tree != folderTree || parent != folder) {
      folderTree = &tree;
      folder = parent;
      chain.clear();
      std::size_t at = parent;
      // Depths are bounded, and parents were linked without loops.
      while (at != FileTree::kNone && at != FileTree::kOrphans) {
        chain.push_back(at);
        at = tree.EntryAt(at).parent;
      }
      folderPath.clear();
      if (at == FileTree::kOrphans) {
        folderPath += '/';
        folderPath += kOrphanDirectoryName;
      }
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        folderPath += '/';
        folderPath += tree.ItemAt(*it).name;
      }
      folderPlain = Plain(folderPath);
    }
    path = folderPath;
    path += '/';
    path += tree.ItemAt(index).name;
  }

  // Appends the entry's line to `text`.
  void Write(std::string& text, const PartitionListing& partition, std::size_t index,
             bool versions) {
    const Item& item = partition.tree.ItemAt(index);
    const auto put = std::back_inserter(line);
    line.clear();
    fmt::format_to(put, FMT_COMPILE(R"({{"type":"{}","partition":{},"id":{},"parent":{},"path":)"),
                   item.IsDirectory() ? "directory" : "file", partition.number, item.id,
                   item.parentId);
    MakePath(partition.tree, index);
    // The path is plain when its folder's and its name are: the name is
    // looked at once, the folder's path once for all its files.
    const bool namePlain = Plain(item.name);
    AppendString(path, folderPlain && namePlain);
    line.append(std::string_view(R"(,"name":)"));
    AppendString(item.name, namePlain);
    // "deleted" is kept for readers of the older form; of an item of
    // unknown state nothing is known either way.
    fmt::format_to(
        put,
        FMT_COMPILE(
            R"(,"size":{},"attributes":{},"state":"{}","deleted":{},"reallocated_blocks":{},)"
            R"("created":{},"modified":{},"changed":{},"accessed":{},"runs":[)"),
        item.size, item.attributes, StateName(item.state),
        item.state == ItemState::kUnknown ? "null"
        : item.IsDeleted()                ? "true"
                                          : "false",
        item.reallocatedClusters, item.created, item.modified, item.changed, item.accessed);
    bool first = true;
    for (const ClusterRun& run : item.runs) {
      if (!first) line.push_back(',');
      fmt::format_to(put, FMT_COMPILE("[{},{}]"), run.first, run.count);
      first = false;
    }
    line.append(std::string_view(R"(],"byte_runs":[)"));
    first = true;
    LayOut(item, partition.geometry, layout);
    for (const ByteRun& run : layout.runs) {
      if (!run.imageOffset) continue;  // sparse: no bytes in the image
      if (!first) line.push_back(',');
      fmt::format_to(put, FMT_COMPILE(R"({{"file_offset":{},"img_offset":{},"len":{}}})"),
                     run.fileOffset, *run.imageOffset, run.length);
      first = false;
    }
    line.push_back(']');
    if (versions)
      fmt::format_to(put, FMT_COMPILE(R"(,"versions":{})"), VersionCount(partition, item.id));
    line.append(std::string_view("}\n"));
    text.append(line.data(), line.size());
  }
};

// An entry's JSON line takes three times a text line to format, with its
// runs in two forms: a million of them keep twice the threads busy.
constexpr unsigned kJsonThreads = 2 * kMostThreads;

}  // namespace

void WriteJsonLines(std::FILE* out, const std::vector<PartitionListing>& partitions,
                    const ListOptions& options) {
  std::uint64_t written = 0;
  std::uint64_t byState[3] = {};
  for (const PartitionListing& partition : partitions) {
    WriteLine(out, PartitionObject(partition));
    if (options.partitionsOnly) continue;
    std::vector<std::size_t> listed;
    ForEachListed(partition, options, [&](std::size_t index) {
      listed.push_back(index);
      ++byState[static_cast<std::size_t>(partition.tree.ItemAt(index).state)];
    });
    written += listed.size();
    WriteInOrder(
        out, listed,
        [&partition, &options]() -> ChunkFormatter {
          return [&partition, &options, writer = std::make_shared<EntryWriter>()](
                     std::span<const std::size_t> entries, std::string& text) {
            for (const std::size_t index : entries)
              writer->Write(text, partition, index, options.versions);
          };
        },
        kJsonThreads);
  }
  // Always last, so that a reader knows the listing is whole, and whether
  // the search behind it was stopped.
  Json summary;
  summary["type"] = "summary";
  summary["interrupted"] = options.interrupted;
  summary["partitions"] = partitions.size();
  summary["entries"] = written;
  summary["live"] = byState[static_cast<std::size_t>(ItemState::kLive)];
  summary["deleted"] = byState[static_cast<std::size_t>(ItemState::kDeleted)];
  summary["unknown"] = byState[static_cast<std::size_t>(ItemState::kUnknown)];
  WriteLine(out, summary);
}

}  // namespace refsdig::host

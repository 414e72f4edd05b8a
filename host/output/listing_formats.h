// The listing formats of `ls`: text in the style forensic listers use, JSON
// Lines, bodyfile and DFXML. Each writes every partition it is given, to
// `out`, filtered as the options say.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/items/partition_listing.h"

namespace refsdig::host {

enum class Only { kAll, kDeleted, kLive };

struct ListOptions {
  bool recursive = false;  // text only: the machine formats always list everything
  bool fullPath = false;   // text only
  bool longForm = false;   // text only: times, size, attributes and state too
  Only only = Only::kAll;
  // Only what lies below this entry (an item index or FileTree::kOrphans)
  // of every partition given; the caller gives the one that holds it.
  std::optional<std::size_t> below;
  std::string mountPoint;       // bodyfile: put before every path
  std::string imagePath;        // DFXML names its source
  bool interrupted = false;     // the search was stopped: JSON's summary line says so
  std::string commandLine;      // DFXML names how it was made
  bool versions = false;        // text and JSON: how many versions of each item were kept
  bool partitionsOnly = false;  // JSON: the partition lines and the summary, no entries
};

bool Passes(const Item& item, Only only);
// Every entry the machine formats list, parents first: the whole tree or
// what lies below `options.below`, filtered; the virtual directory is left
// out.
void ForEachListed(const PartitionListing& partition, const ListOptions& options,
                   const std::function<void(std::size_t index)>& visit);

void WriteText(std::FILE* out, const std::vector<PartitionListing>& partitions,
               const ListOptions& options);
void WriteJsonLines(std::FILE* out, const std::vector<PartitionListing>& partitions,
                    const ListOptions& options);
void WriteBodyfile(std::FILE* out, const std::vector<PartitionListing>& partitions,
                   const ListOptions& options);
void WriteDfxml(std::FILE* out, const std::vector<PartitionListing>& partitions,
                const ListOptions& options);

}  // namespace refsdig::host

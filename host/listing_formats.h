// The listing formats of `ls`: text in the style forensic listers use, JSON
// Lines, bodyfile and DFXML. Each writes every partition it is given, to
// `out`, filtered as the options say.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/partition_listing.h"

namespace refsdig::host {

enum class Only { kAll, kDeleted, kLive };

struct ListOptions {
  bool recursive = false;  // text only: the machine formats always list everything
  bool fullPath = false;   // text only
  Only only = Only::kAll;
  std::string imagePath;   // DFXML names its source
  bool interrupted = false;  // the search was stopped: JSON's summary line says so
};

bool Passes(const Item& item, Only only);

void WriteText(std::FILE* out, const std::vector<PartitionListing>& partitions, const ListOptions& options);
void WriteJsonLines(std::FILE* out, const std::vector<PartitionListing>& partitions, const ListOptions& options);
void WriteBodyfile(std::FILE* out, const std::vector<PartitionListing>& partitions, const ListOptions& options);
void WriteDfxml(std::FILE* out, const std::vector<PartitionListing>& partitions, const ListOptions& options);

}  // namespace refsdig::host

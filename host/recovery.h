// Copies files out of the image into OUTDIR/<partition>/<path>, never over
// an existing file and never outside OUTDIR, with their modification and
// access times, and writes OUTDIR/recovered.jsonl: one line per file with its
// original path, size, deleted flag, the SHA-256 of what was written and
// whether it is complete or short.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/image_source.h"
#include "host/listing_formats.h"
#include "host/partition_listing.h"

namespace refsdig::host {

struct RecoverySummary {
  std::uint64_t files = 0;      // files attempted
  std::uint64_t complete = 0;
  std::uint64_t incomplete = 0; // written as far as they go
  std::uint64_t failed = 0;     // could not be created or written
  std::uint64_t bytes = 0;
  bool interrupted = false;
  std::string error;            // set when recovery could not begin
};

inline constexpr const char* kRecoveredListName = "recovered.jsonl";

// With `from`, only that entry of the one partition given (an item index or
// FileTree::kOrphans) and what lies below it.
RecoverySummary Recover(ImageSource& image, const std::vector<PartitionListing>& partitions,
                        const std::string& outDir, Only only, std::optional<std::size_t> from = std::nullopt);

}  // namespace refsdig::host

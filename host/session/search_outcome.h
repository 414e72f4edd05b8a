// What a search of an image comes back with: the partitions it listed and
// everything the user is to be told beside them. The commands print it; the
// searches fill it in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/items/partition_listing.h"
#include "host/session/damage_tally.h"

namespace refsdig::host {

struct SearchOutcome {
  std::vector<PartitionListing> partitions;
  bool interrupted = false;           // Ctrl-C: what was found so far is here
  std::string error;                  // set when the search failed outright
  std::string failureReason;          // with `error` from a quick search: why, without advice
  std::vector<std::string> notes;     // worth telling the user, not failures
  DamageTally damage;                 // what the searches refused of the image
  std::vector<std::string> warnings;  // results the user must not take at face value
  std::uint64_t failedReads = 0;      // reads of the image that failed
  std::string sectorSizeNote;         // complete search: the sector size it read with, and why
  bool incomplete = false;  // the image is cut or reads failed: the listing may lack items
  // The library's nodes that the items were copied from, which nothing reads
  // any more: they go with the outcome, or with the process when a command
  // leaves its outcome to the exit.
  std::shared_ptr<const void> copiedFrom;
};

struct Placement {
  std::uint64_t byteOffset = 0;  // where the volume (or disk) begins in the image
  std::uint32_t sectorSize = 0;  // 0: the boot sector's, else the container's, else 512
};

}  // namespace refsdig::host
